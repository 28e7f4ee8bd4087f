"""A stand-in for a module's `datetime` whose `now` answers what the test says."""


class Clock:
    """Each `now(tz)` records the zone it was asked for (`zones`) and gives the next of `moments`; once the
    others are used the last one is given again, so a single moment makes a fixed clock.  A naive moment is
    given the zone asked for."""

    def __init__(self, *moments):
        self.moments = list(moments)
        self.zones = []

    def now(self, tz=None):
        self.zones.append(tz)
        moment = self.moments.pop(0) if len(self.moments) > 1 else self.moments[0]
        return moment.replace(tzinfo=tz) if moment.tzinfo is None else moment
