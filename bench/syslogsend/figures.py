# The figures of one phase of a bench/syslogsend script, from the key=value record watch.py and
# check.py printed for it (their values as text):
#
#   fig = figures(record, hz)                      # the sender's CPU from ticks, idle_ticks
#   fig = figures(record, hz, "also_ticks", "also_idle_ticks")   # another process's
#
# n: the lines that arrived; wall: seconds from the first line's arrival to the last one's (to the
# watcher's end when not all came); rate: lines/s over that time; cpu: µs of the process's CPU a
# line over the watched window, less its idle rate for as long; rcv: the receiver's CPU over the
# window as a share of a core, in %.


def value(record, key):
    return float(record.get(key, 0))


def figures(record, hz, busy="ticks", idle="idle_ticks"):
    n = value(record, "unique")
    if value(record, "last"):
        wall = value(record, "last") - value(record, "first")
    else:
        wall = value(record, "end") - value(record, "first")
    window = value(record, "end") - value(record, "start")
    secs = value(record, "idle_secs")
    idle_rate = value(record, idle) / secs if secs else 0
    cpu = max(value(record, busy) - idle_rate * window, 0) / hz / n * 1e6 if n else 0
    return {
        "n": n,
        "wall": wall,
        "rate": n / wall if wall > 0 and n else 0,
        "cpu": cpu,
        "rcv": value(record, "rcv_ticks") / hz / window * 100 if window > 0 else 0,
    }
