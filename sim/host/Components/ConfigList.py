"""The setup list and the screen base that drives it (Components/ConfigList.py on the box).

Rows are (label, element) or (label, element, help text); on ATV-line a label may be a tuple
(label, indent), which its getCurrent() folds back to the label unless asked for full=False.
The list follows its widget: the cursor is the widget content's, moved by the widget, and
every move (and every new list, which keeps the cursor) sends selectionChanged, which tells the
element it was selected and calls onSelectionChanged.

What differs between the forks, as the stand-in takes it:
- ConfigListScreen.__init__: PLi (list, session, on_change, fullUI, yellow_button, blue_button,
  menu_button); ViX (list, session, on_change, fullUI, yellow_button, blue_button, *args,
  **kwargs); ATV-line (list, session, on_change, fullUI, allowDefault).
- PLi and ViX write the current row's help text into a "description" source of the screen when
  the selection changes; ATV-line's base does not (its Setup screen does).
- saveAll() saves every element and writes the host's settings file (configfile.save()).
- TEXT (the virtual keyboard) is on for every ConfigText on PLi and ViX, ConfigNumber included;
  ATV-line turns it off for a ConfigNumber.
"""

from enigma import eListbox, eListboxPythonConfigContent

from Components.ActionMap import ActionMap, NumberActionMap
from Components.GUIComponent import GUIComponent
from Components.Sources.StaticText import StaticText
from Components.config import (ConfigBoolean, ConfigElement, ConfigInteger, ConfigNumber, ConfigSelection,
                               ConfigText, KEY_0, KEY_BACKSPACE, KEY_DELETE, KEY_LEFT, KEY_OK, KEY_RIGHT,
                               configfile)
from hostcore import runtime as _rt


def _label(item):
    label = item[0]
    return label[0] if isinstance(label, tuple) else label


class ConfigList(GUIComponent):
    GUI_WIDGET = eListbox

    def __init__(self, list, session=None):
        GUIComponent.__init__(self)
        self.l = eListboxPythonConfigContent()
        self.onSelectionChanged = []
        self.current = None
        self.session = session
        self.list = list

    def getList(self):
        return self._list

    def setList(self, rows):
        for row in rows or ():
            if len(row) > 1 and not isinstance(row[1], ConfigElement):
                raise AssertionError(f"[ConfigList] Error: Entry in ConfigList '{row[1]}' must be a ConfigElement!")
            if isinstance(row[0], tuple) and _rt.fork() != _rt.ATV:
                _rt.fault(f"setup row label {row[0]!r} is a tuple: only ATV-line draws those")
        self._list = rows
        self.l.setList(rows)

    list = property(getList, setList)

    def postWidgetCreate(self, instance):
        instance.selectionChanged.get().append(self.selectionChanged)
        instance.setContent(self.l)
        instance.setWrapAround(True)

    def preWidgetRemove(self, instance):
        if isinstance(self.current, tuple) and len(self.current) >= 2:
            self.current[1].onDeselect(self.session)
        instance.selectionChanged.get().remove(self.selectionChanged)
        instance.setContent(None)

    def selectionChanged(self):
        if isinstance(self.current, tuple) and len(self.current) >= 2:
            self.current[1].onDeselect(self.session)
        self.current = self.l.getCurrentSelection()
        if not (isinstance(self.current, tuple) and len(self.current) >= 2):
            return
        self.current[1].onSelect(self.session)
        for fn in list(self.onSelectionChanged):
            fn()

    def getCurrent(self, *full):
        if full and _rt.fork() != _rt.ATV:
            raise TypeError("getCurrent() takes 1 positional argument")
        item = self.l.getCurrentSelection()
        if (not full or full[0]) and item and len(item) > 1 and isinstance(item[0], tuple):
            item = (item[0][0],) + tuple(item[1:])
        return item

    def getCurrentIndex(self):
        return self.l.getCurrentSelectionIndex()

    def setCurrentIndex(self, index):
        if self.instance is not None:
            self.instance.moveSelectionTo(index)

    def handleKey(self, key, callback=None):
        item = self.l.getCurrentSelection()
        if item and len(item) > 1 and item[1].enabled:
            item[1].handleKey(key, callback)
            self.invalidateCurrent()

    def invalidateCurrent(self):
        self.l.invalidateEntry(self.l.getCurrentSelectionIndex())

    def invalidate(self, entry):
        if entry in self._list:
            self.l.invalidateEntry(self._list.index(entry))

    def isChanged(self):
        return any(len(row) > 1 and row[1].isChanged() for row in self._list)

    def _move(self, how):
        if self.instance is not None:
            self.instance.moveSelection(how)

    def moveUp(self):
        self._move(eListbox.moveUp)

    def moveDown(self):
        self._move(eListbox.moveDown)

    def pageUp(self):
        self._move(eListbox.pageUp)

    def pageDown(self):
        self._move(eListbox.pageDown)

    def rows_drawn(self):
        """[(label, shown text, selected)] as the painter draws the rows: for tools that show
        the list, which the box gives the plugins no way to read back."""
        index = self.l.getCurrentSelectionIndex()
        out = []
        for i, row in enumerate(self._list or ()):
            shown = row[1].getMulti(i == index)[1] if len(row) > 1 else ""
            out.append((_label(row), shown.rstrip(" ") if isinstance(shown, str) else str(shown), i == index))
        return out


class ConfigListScreen:
    def __init__(self, list, session=None, on_change=None, fullUI=False, *more, **named):
        fork = _rt.fork()
        allowed = {_rt.PLI: ("yellow_button", "blue_button", "menu_button"),
                   _rt.VIX: ("yellow_button", "blue_button"),
                   _rt.ATV: ("allowDefault",)}[fork]
        given = dict(zip(allowed, more))
        if len(more) > len(allowed) and fork != _rt.VIX:
            raise TypeError(f"ConfigListScreen.__init__() takes at most {4 + len(allowed)} positional arguments")
        for name in named:
            if name not in allowed and fork != _rt.VIX:
                raise TypeError(f"ConfigListScreen.__init__() got an unexpected keyword argument {name!r}")
        given.update({k: v for k, v in named.items() if k in allowed})
        self.entryChanged = on_change if on_change is not None else (lambda: None)
        if fullUI:
            if "key_red" not in self:
                self["key_red"] = StaticText(_("Cancel"))  # noqa: F821 -- the host's translation function
            if "key_green" not in self:
                self["key_green"] = StaticText(_("Save"))  # noqa: F821
            self["fullUIActions"] = ActionMap(["ConfigListActions"], {
                "cancel": self.keyCancel, "save": self.keySave}, 1)
        yellow = given.get("yellow_button")
        if fullUI and yellow and "key_yellow" not in self:
            self["key_yellow"] = StaticText(yellow.get("text", ""))
            self["key_yellowActions"] = ActionMap(["ColorActions"], {"yellow": yellow["function"]}, 1)
        self["configActions"] = ActionMap(["ConfigListActions"], {"select": self.keySelect}, 1)
        self["navigationActions"] = ActionMap(["NavigationActions"], {
            "up": self.keyUp, "down": self.keyDown, "left": self.keyLeft, "right": self.keyRight}, 1)
        self["editConfigActions"] = NumberActionMap(["NumberActions", "TextEditActions"], dict(
            {str(d): self.keyNumberGlobal for d in range(10)},
            backspace=self.keyBackspace, delete=self.keyDelete), 1)
        self["virtualKeyBoardActions"] = ActionMap(["VirtualKeyboardActions"], {
            "showVirtualKeyboard": self.keyText}, 1)
        self["virtualKeyBoardActions"].setEnabled(False)
        self["config"] = ConfigList(list, session=session)
        self.cancelMsg = _("Really close without saving settings?")  # noqa: F821
        self.restartMsg = _("Restart GUI now?")  # noqa: F821
        self.onChangedEntry = []
        self.onSave = []
        self["config"].onSelectionChanged.append(self.handleInputHelpers)

    # what the current row is

    def getCurrentItem(self):
        item = self["config"].getCurrent()
        return item[1] if item and len(item) > 1 else None

    def getCurrentEntry(self):
        item = self["config"].getCurrent()
        return item[0] if item else ""

    def getCurrentValue(self):
        item = self.getCurrentItem()
        return str(item.getText()) if item is not None else ""

    def getCurrentDescription(self):
        item = self["config"].getCurrent()
        return item[2] if item and len(item) > 2 else ""

    def handleInputHelpers(self):
        item = self.getCurrentItem()
        if item is None:
            return
        self["editConfigActions"].setEnabled(isinstance(item, (ConfigInteger, ConfigText)))
        # TEXT opens the keyboard on a text entry; on PLi and ViX on a number entry too, which
        # the screen's keyText then has to handle (ATV-line leaves it off there).
        self["virtualKeyBoardActions"].setEnabled(isinstance(item, ConfigText) and not (
            isinstance(item, ConfigNumber) and _rt.fork() == _rt.ATV))
        if _rt.fork() != _rt.ATV and "description" in self:
            self["description"].text = self.getCurrentDescription()

    # keys

    def keySelect(self):
        item = self.getCurrentItem()
        if isinstance(item, ConfigBoolean):
            self["config"].handleKey(KEY_OK, self.entryChanged)
        elif isinstance(item, ConfigText) and not isinstance(item, ConfigNumber):
            self.keyText()
        elif not isinstance(item, ConfigSelection):
            self["config"].handleKey(KEY_OK, self.entryChanged)

    def keyOK(self):
        self.keySelect()

    def keyText(self):
        from Screens.VirtualKeyBoard import VirtualKeyBoard
        self.session.openWithCallback(self.keyTextCallback, VirtualKeyBoard, title=self.getCurrentEntry(),
                                      text=str(self.getCurrentValue()))

    def keyTextCallback(self, callback=None):
        if callback is not None:
            prev = str(self.getCurrentValue())
            self.getCurrentItem().setValue(callback)
            self["config"].invalidateCurrent()
            if callback != prev:
                self.entryChanged()

    def keyUp(self):
        self["config"].moveUp()

    def keyDown(self):
        self["config"].moveDown()

    def keyLeft(self):
        self["config"].handleKey(KEY_LEFT, self.entryChanged)

    def keyRight(self):
        self["config"].handleKey(KEY_RIGHT, self.entryChanged)

    def keyBackspace(self):
        self["config"].handleKey(KEY_BACKSPACE, self.entryChanged)

    def keyDelete(self):
        self["config"].handleKey(KEY_DELETE, self.entryChanged)

    def keyNumberGlobal(self, number):
        self["config"].handleKey(KEY_0 + number, self.entryChanged)

    # leaving

    def saveAll(self):
        restart = False
        for row in self["config"].list:
            if len(row) > 1:
                if _label(row).endswith("*") and row[1].isChanged():
                    restart = True
                row[1].save()
        configfile.save()
        return restart

    def keySave(self):
        for fn in self.onSave:
            fn()
        if self.saveAll():
            from Screens.MessageBox import MessageBox
            self.session.openWithCallback(self.restartConfirm, MessageBox, self.restartMsg, default=True,
                                          type=MessageBox.TYPE_YESNO)
        else:
            self.close()

    def restartConfirm(self, result):
        if result:
            from Screens.Standby import QUIT_RESTART, TryQuitMainloop
            self.session.open(TryQuitMainloop, retvalue=QUIT_RESTART)
            self.close()

    def keyCancel(self):
        self.closeConfigList(())

    def closeConfigList(self, closeParameters=()):
        if self["config"].isChanged():
            from Screens.MessageBox import MessageBox
            self.closeParameters = closeParameters
            self.session.openWithCallback(self.cancelConfirm, MessageBox, self.cancelMsg, default=False,
                                          type=MessageBox.TYPE_YESNO)
        else:
            self.close(*closeParameters)

    def cancelConfirm(self, result):
        if not result:
            return
        for row in self["config"].list:
            if len(row) > 1:
                row[1].cancel()
        self.close(*getattr(self, "closeParameters", ()))
