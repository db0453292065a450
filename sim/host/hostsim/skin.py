"""Reading a screen's skin: check its named widgets and build the source -> converter -> renderer
chains of its source widgets, as the box does right after constructing the screen."""

import traceback
import xml.etree.ElementTree as ET

from hostcore import runtime


class SkinError(Exception):
    pass


def _import_class(package, name):
    module_name = f"{package}.{name}"
    try:
        module = __import__(module_name)
        for part in module_name.split(".")[1:]:
            module = getattr(module, part)
    except ImportError as exc:
        raise SkinError(f"{package.split('.')[-1]} '{name}' not found ({exc})") from None
    return module.__dict__.get(name)


def parse(screen):
    skin = getattr(screen, "skin", None)
    if skin is None:
        return ET.Element("screen")
    if not isinstance(skin, str):
        runtime.fault(f"skin of {type(screen).__name__} is a {type(skin).__name__}; "
                      "this host reads skins given as XML text only")
        return ET.Element("screen")
    try:
        root = ET.fromstring(skin)
    except ET.ParseError as exc:
        runtime.fault(f"skin of {type(screen).__name__} does not parse: {exc}")
        return ET.Element("screen")
    if root.tag != "screen":
        runtime.fault(f"skin of {type(screen).__name__} is a <{root.tag}>, not a <screen>")
    return root


def _resolve_source(screen, name):
    if name.startswith("session."):
        target = getattr(screen.session, name[len("session."):], None)
    elif name.startswith("parent."):
        target = screen.parent[name[len("parent."):]] if screen.parent is not None else None
    else:
        target = screen.get(name)
    if target is None:
        raise SkinError(f"source '{name}' was not found in screen '{type(screen).__name__}'")
    return target


def _build_chain(screen, widget):
    source = _resolve_source(screen, widget.get("source"))
    for convert in widget.findall("convert"):
        ctype = convert.get("type")
        text = convert.text or ""
        args = text if convert.get("nostrip") in ("1", "true") else text.strip()
        cls = _import_class("Components.Converter", ctype)
        reused = None
        for downstream in getattr(source, "downstream_elements", ()):
            if cls is not None and isinstance(downstream, cls) and downstream.converter_arguments == args:
                reused = downstream
                break
        if reused is None:
            converter = cls(args)        # a missing class fails here, as on the box
            converter.connect(source)
            source = converter
        else:
            source = reused
    render = widget.get("render")
    if render is None:
        raise SkinError(f"widget with source '{widget.get('source')}' has no renderer")
    rcls = _import_class("Components.Renderer", render)
    renderer = rcls()
    renderer.connect(source)
    screen.renderer.append(renderer)


def read(screen):
    """Returns the skin's title attribute (or None)."""
    root = parse(screen)
    named = set()
    for widget in root.iter("widget"):
        name = widget.get("name")
        try:
            if name is not None:
                named.add(name)
                if name not in screen:
                    runtime.fault(f"skin widget {name} has no component in {type(screen).__name__}")
            elif widget.get("source") is not None:
                _build_chain(screen, widget)
        except SkinError as exc:
            runtime.fault(f"skin of {type(screen).__name__}: {exc}")
        except Exception:
            # The box prints the error to its log and gives up on the rest of this screen's
            # widgets; the screen itself opens.
            where = f"{type(screen).__name__} (widget {ET.tostring(widget)[:80]!r})"
            print(f"[Skin] Error in screen {where}:\n{traceback.format_exc()}")
            runtime.fault(f"reading the skin of {where} stopped at an exception; the widgets after it are "
                          f"missing:\n{traceback.format_exc()}")
            break
    for name in screen.mandatoryWidgets or ():
        if name not in named:
            runtime.fault(f"skin of {type(screen).__name__} lacks the mandatory widget {name}")
    from Components.GUIComponent import GUIComponent
    for key, value in screen.items():
        if isinstance(value, GUIComponent) and key not in named:
            runtime.warn(f"{type(screen).__name__}: component {key} has no skin widget")
    return root.get("title")
