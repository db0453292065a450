from Components.ActionMap import ActionMap
from Components.Label import Label
from Screens.Screen import Screen


class MessageBox(Screen):
    """A yes/no box has the two answers as a list, the default one selected; OK gives the
    selected answer, EXIT gives False."""

    TYPE_YESNO = 0
    TYPE_INFO = 1
    TYPE_WARNING = 2
    TYPE_ERROR = 3
    TYPE_MESSAGE = 4

    skin = ('<screen name="MessageBox" position="center,center" size="600,200">'
            '<widget name="text" position="10,10" size="580,120" />'
            '<widget name="answer" position="10,140" size="580,50" /></screen>')

    def __init__(self, session, text, type=TYPE_YESNO, timeout=-1, close_on_any_key=False, default=True,
                 enable_input=True, msgBoxID=None, picon=True, simple=False, wizard=False, list=None,
                 skin_name=None, timeout_default=None, title=None):
        Screen.__init__(self, session)
        self.type = type
        self.msgBoxID = msgBoxID
        self["text"] = Label(text)
        self.text = text
        self.answers = [(_("yes"), True), (_("no"), False)] if type == self.TYPE_YESNO else []  # noqa: F821
        self.selected = 0 if default else 1
        self["answer"] = Label(self._answer_text())
        self["actions"] = ActionMap(["MsgBoxActions", "OkCancelActions"], {
            "ok": self.ok, "cancel": self.cancel, "up": self.up, "down": self.down}, -1)

    def _answer_text(self):
        return "  ".join(("> " if i == self.selected else "  ") + name
                         for i, (name, _) in enumerate(self.answers))

    def up(self):
        if self.answers:
            self.selected = 0
            self["answer"].setText(self._answer_text())

    def down(self):
        if self.answers:
            self.selected = 1
            self["answer"].setText(self._answer_text())

    def ok(self):
        self.close(self.answers[self.selected][1] if self.answers else True)

    def cancel(self):
        self.close(False)

