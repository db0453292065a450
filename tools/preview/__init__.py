"""The monitor screen seen from outside the stand-in host: its skin read into a layout, the
state of its widgets taken as a snapshot, the host's inline colour escapes split into coloured
segments, and the small web server that shows all of it as a page."""
