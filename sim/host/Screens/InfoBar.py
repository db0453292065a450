"""The info bar: the screen live TV is watched in, at the bottom of the session's screens."""

from Screens.InfoBarGenerics import InfoBarNotifications
from Screens.Screen import Screen


class InfoBar(Screen, InfoBarNotifications):
    skin = '<screen name="InfoBar" position="0,720" size="1920,360" flags="wfNoBorder"></screen>'

    def __init__(self, session):
        Screen.__init__(self, session)
        InfoBarNotifications.__init__(self)
