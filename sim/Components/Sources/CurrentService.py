"""The session's current-service source. A test sets `serviceref` (an eServiceReference or None)
and `service` (an iPlayableServicePtr, None, or in this host's flavour any object such as a
manually set eServiceReference), then sends an event downstream."""

from enigma import iPlayableService

from hostsim import runtime as _rt
from Components.Sources.Source import Source


class CurrentService(Source):
    def __init__(self, navcore=None):
        Source.__init__(self)
        self.navcore = navcore
        self.serviceref = None
        self.service = None

    def serviceEvent(self, event):
        """What the navigation core calls for a service event; an exception from the chain
        comes back out through the box's native event dispatch, which treats it as fatal."""
        try:
            self.changed((self.CHANGED_SPECIFIC, event))
        except BaseException:
            _rt.fatal(f"service event {event} of {self!r}")

    def newService(self, ref, service=None):
        """Switch to another service and send evStart, as zapping does."""
        self.serviceref = ref
        self.service = service
        self.serviceEvent(iPlayableService.evStart)

    def destroy(self):
        pass
