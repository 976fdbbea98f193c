"""Memory of the window: PSS of the program and every process it started (its web processes)."""
import os


def parent_of(pid):
    try:
        stat = open(f"/proc/{pid}/stat").read()
    except OSError:
        return None
    return int(stat[stat.rindex(")") + 2:].split()[1])


def window_pid(binary, driver_pid):
    """The window program WebKitWebDriver started from `binary`."""
    name = os.path.basename(binary)[:15]
    for entry in os.listdir("/proc"):
        if entry.isdigit() and parent_of(int(entry)) == driver_pid:
            try:
                if open(f"/proc/{entry}/comm").read().strip() == name:
                    return int(entry)
            except OSError:
                pass
    raise SystemExit("the window's process is not running")


def tree_pss_kib(root):
    pids = [int(p) for p in os.listdir("/proc") if p.isdigit()]
    parents = {p: parent_of(p) for p in pids}
    tree = {root}
    grew = True
    while grew:
        grew = False
        for p, pp in parents.items():
            if pp in tree and p not in tree:
                tree.add(p)
                grew = True
    total = 0
    for p in tree:
        try:
            for line in open(f"/proc/{p}/smaps_rollup"):
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def window_pss_mib(binary, driver_pid):
    return tree_pss_kib(window_pid(binary, driver_pid)) / 1024
