# The check of one receiver's output after a phase (bench/syslogsend's scripts): every line number
# once, no other line.
#
#   check.py <output> <lines>
import sys
out, n = sys.argv[1], int(sys.argv[2])
seen = bytearray(n)
bad = dups = 0
first = b""
with open(out, "rb") as f:
    for line in f:
        if not first:
            first = line.strip()[:60]
        s = line.strip()
        head = s[:10]
        if len(s) != 99 or not head.isdigit() or int(head) >= n or s[10:] != b" " + b"x" * 88:
            bad += 1
            continue
        i = int(head)
        if seen[i]:
            dups += 1
        seen[i] = 1
print(f"unique={sum(seen)} dups={dups} bad={bad} sample={first.decode(errors='replace')!r}")
