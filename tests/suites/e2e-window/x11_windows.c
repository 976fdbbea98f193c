/* Lists the top-level X11 windows that carry a title: "<title>\t<width>\t<height>\t<has icon>". */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>

/* Prints a line for each window whose _NET_WM_NAME holds a non-empty UTF8_STRING, then walks its
   children depth-first. */
static void visit(Display* d, Window w, Atom net_name, Atom utf8, Atom net_icon, int depth) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* name = NULL;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &name) == Success &&
      name && n > 0) {
    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    unsigned char* icon = NULL;
    unsigned long icon_n = 0;
    /* Fetches at most two items of _NET_WM_ICON, because only whether any came back is printed, as
       1 or 0. */
    XGetWindowProperty(d, w, net_icon, 0, 2, False, XA_CARDINAL, &type, &format, &icon_n, &after, &icon);
    printf("%s\t%d\t%d\t%d\n", (char*)name, a.width, a.height, icon_n > 0 ? 1 : 0);
    if (icon) XFree(icon);
  }
  if (name) XFree(name);
  /* The root is depth 0, so windows down to depth 3 are checked but depth-3 windows are not
     descended into. */
  if (depth > 2) return;
  Window root, parent, *children = NULL;
  unsigned int count = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) visit(d, children[i], net_name, utf8, net_icon, depth + 1);
    if (children) XFree(children);
  }
}

int main(void) {
  Display* d = XOpenDisplay(NULL);
  if (!d) return 1;
  /* The atoms are interned once here and passed down, so the recursion never looks them up again. */
  visit(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False),
        XInternAtom(d, "_NET_WM_ICON", False), 0);
  XCloseDisplay(d);
  return 0;
}
