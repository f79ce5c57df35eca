"""What bench/run and bench/field share: waiting for the clock that kivo's trust in a listing goes
by, as a model turn does between a change to kivohold and the next stop."""

import os
import time

# Linux's CLOCK_REALTIME_COARSE, the clock that kivo's trust in a listing goes by.
CLOCK_REALTIME_COARSE = 5


def let_clock_pass(path):
    """Waits until the coarse clock has passed the last change of `path`.

    A probe file's own time is no measure: since Linux 6.13 a change to a file whose times were
    just read is stamped from the fine clock, ahead of the coarse one, so a probe passed kivohold
    while kivo could not trust a listing yet, and the next stop listed kivohold again."""
    st = os.stat(path)
    changed = max(st.st_mtime_ns, st.st_ctime_ns)
    while time.clock_gettime_ns(CLOCK_REALTIME_COARSE) <= changed:
        time.sleep(0.0005)
