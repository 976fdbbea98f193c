"""The table every window benchmark ends with: figure, value, target, ratio, and ok or MISSED."""

rows = []  # (figure, value, target, ratio, ok, note); a row without value and target is a heading


def row(figure, value, target, limit=None, unit="ms", lower=True, note=""):
    if value is not None and unit in ("ms", "MiB"):
        value = float(value)
    ratio = "" if limit is None or value is None or limit == 0 else f"{value / limit:.2f}"
    ok = "" if limit is None or value is None else ("ok" if (value <= limit if lower else value >= limit) else "MISSED")
    shown = "-" if value is None else (f"{value} {unit}" if isinstance(value, int) else f"{value:.{1 if unit else 2}f} {unit}").strip()
    rows.append((figure, shown, target, ratio, ok, note))


def print_table():
    if not rows:
        return
    w = [max(len(r[i]) for r in rows) for i in range(4)]
    print(f"{'figure':<{w[0]}}  {'value':>{w[1]}}  {'target':<{w[2]}}  ratio")
    for figure, value, target, ratio, ok, note in rows:
        if not value and not target:
            print(f"{figure}  ({note})" if note else figure)
            continue
        tail = "  ".join(x for x in (ok, note) if x)
        print(f"  {figure:<{w[0] - 2}}  {value:>{w[1]}}  {target:<{w[2]}}  {ratio:<5}  {tail}".rstrip())

