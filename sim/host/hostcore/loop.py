"""The main loop's timer list and its virtual monotonic clock (integer microseconds)."""

import heapq
import itertools
import threading
import weakref

# A timer that keeps falling due without the clock moving (a repeating 0 ms timer) hangs the
# real box; after this many firings at one instant the loop gives up and reports it.
SAME_INSTANT_LIMIT = 10000


class MainLoop:
    def __init__(self):
        self._lock = threading.RLock()
        self._heap = []
        self._seq = itertools.count()
        self.now_us = 0

    def clock(self):
        return self.now_us / 1e6

    def arm(self, timer, deadline_us):
        """Put a timer on the list. Among equal deadlines the newest goes first."""
        with self._lock:
            timer._gen += 1
            heapq.heappush(self._heap, (deadline_us, -next(self._seq), timer._gen, weakref.ref(timer)))

    def disarm(self, timer):
        with self._lock:
            timer._gen += 1  # leaves a stale entry behind, skipped when reached

    def clear(self):
        with self._lock:
            self._heap.clear()

    def _pop_due(self, target_us):
        with self._lock:
            heap = self._heap
            while heap:
                deadline, _, gen, ref = heap[0]
                timer = ref()
                if timer is None or gen != timer._gen or not timer._active:
                    heapq.heappop(heap)
                    continue
                if deadline > target_us:
                    return None
                heapq.heappop(heap)
                return timer, deadline
            return None

    def next_deadline(self):
        with self._lock:
            for deadline, _, gen, ref in sorted(self._heap):
                timer = ref()
                if timer is not None and gen == timer._gen and timer._active:
                    return deadline
            return None

    def run_until(self, target_us, stop=lambda: False):
        """Fire every timer due by target_us in deadline order, moving the clock to each deadline
        as it fires, then leave the clock at target_us. Returns False if the loop hung."""
        same_instant = 0
        last_deadline = None
        while not stop():
            due = self._pop_due(target_us)
            if due is None:
                break
            timer, deadline = due
            if deadline > self.now_us:
                self.now_us = deadline
            if deadline != last_deadline:
                last_deadline = deadline
                same_instant = 0
            same_instant += 1
            if same_instant > SAME_INSTANT_LIMIT:
                from . import runtime
                runtime.fault(f"main loop hangs: {timer!r} keeps falling due at t={self.clock():.3f} "
                              "(a repeating timer with interval 0?)")
                with self._lock:
                    timer._gen += 1
                    timer._active = False
                return False
            timer._activate(self)
            del timer
        if target_us > self.now_us:
            self.now_us = target_us
        return True


detached = MainLoop()   # where timers go while no Host is active: nothing ever runs it


def current_loop():
    from . import runtime
    h = runtime.current
    return h.loop if h is not None else detached
