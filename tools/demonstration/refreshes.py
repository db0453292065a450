"""The monitor's refreshes, followed in the stand-in host's record: a refresh starts when the
screen shows its waiting text, and has ended by the rule the tests and the benchmarks use
(refreshwatch: its worker gone, the screen's pump timer stopped)."""

from refreshwatch import refresh_ended


class Refreshes:
    """Counts the refreshes that start and end; tells `on_start()` of each start,
    `on_progress(value)` of each value the bar is given, and `on_end(count)` of each end."""

    def __init__(self, host, on_start, on_progress, on_end):
        self.host = host
        self.on_start, self.on_progress, self.on_end = on_start, on_progress, on_end
        self.started = 0
        self.ended = 0
        self.under_way = False
        self._seen = 0      # record position read up to
        self._mark = 0      # record position where the refresh under way started

    def scan(self):
        """Reads the record from where the last scan stopped."""
        calls = self.host.record.calls
        new = calls[self._seen:]
        base = self._seen
        self._seen += len(new)
        for i, c in enumerate(new):
            if c.target == "loading_text" and c.method == "show":
                self.started += 1
                self._mark = base + i
                self.under_way = True
                self.on_start()
            elif c.target == "progress" and c.method == "setValue" and c.args:
                self.on_progress(c.args[0])
        if self.under_way and refresh_ended(self.host, self._mark):
            self.under_way = False
            self.ended += 1
            self.on_end(self.ended)
