from Components.ActionMap import ActionMap
from Components.Label import Label
from Screens.Screen import Screen


class MessageBox(Screen):
    TYPE_YESNO = 0
    TYPE_INFO = 1
    TYPE_WARNING = 2
    TYPE_ERROR = 3
    TYPE_MESSAGE = 4

    skin = '<screen name="MessageBox" position="center,center" size="600,200"><widget name="text" position="10,10" size="580,180" /></screen>'

    def __init__(self, session, text, type=TYPE_YESNO, timeout=-1, close_on_any_key=False, default=True,
                 enable_input=True, msgBoxID=None, picon=True, simple=False, wizard=False, list=None,
                 skin_name=None, timeout_default=None, title=None):
        Screen.__init__(self, session)
        self.type = type
        self.msgBoxID = msgBoxID
        self["text"] = Label(text)
        self.text = text
        self["actions"] = ActionMap(["OkCancelActions"], {"ok": self.ok, "cancel": self.cancel}, -1)

    def ok(self):
        self.close(True)

    def cancel(self):
        self.close(False)
