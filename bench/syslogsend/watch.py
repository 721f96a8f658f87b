# The watcher of one receiver's output (bench/syslogsend's scripts):
#
#   watch.py <output> <lines> <deadline s> <sender pid> <receiver pid> <idle s> <ready file> [<pid>]
#
# samples the sender's and the receiver's ticks over <idle> seconds, writes <ready>, then polls the
# output every 5 ms until it holds <lines> lines or <deadline> seconds have passed, sampling both
# processes' ticks at the last line. Prints key=value figures. A last <pid> (a process that works
# for the sender, such as the engine whose log a sender reads) is sampled beside the sender, over
# the same idle time and window: also_idle_ticks=, also_ticks=.
import os, sys, time
out, n, deadline, sender, receiver, idle, ready = sys.argv[1:8]
n, deadline, idle = int(n), float(deadline), float(idle)
also = sys.argv[8] if len(sys.argv) > 8 else None

def ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])

s0, a0, i0 = ticks(sender), ticks(also) if also else 0, time.monotonic()
time.sleep(idle)
s1, r1, a1, i1 = ticks(sender), ticks(receiver), ticks(also) if also else 0, time.monotonic()
open(ready, "w").close()
t0 = time.monotonic()
end = t0 + deadline
first = last = None
count = 0
pos = 0
f = None
while time.monotonic() < end:
    if f is None:
        try:
            f = open(out, "rb")
        except FileNotFoundError:
            time.sleep(0.005)
            continue
    chunk = f.read(1 << 20)
    if chunk:
        now = time.monotonic()
        if first is None:
            first = now
        count += chunk.count(b"\n")
        if count >= n:
            last = now
            break
        continue
    time.sleep(0.005)
t1 = time.monotonic()
s2, r2, a2 = ticks(sender), ticks(receiver), ticks(also) if also else 0
print(f"lines={count} first={first or 0} last={last or 0} start={t0} end={t1} "
      f"idle_ticks={s1 - s0} idle_secs={i1 - i0} ticks={s2 - s1} rcv_ticks={r2 - r1} "
      f"timed_out={int(last is None)}" +
      (f" also_idle_ticks={a1 - a0} also_ticks={a2 - a1}" if also else ""))
