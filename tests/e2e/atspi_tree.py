"""The interactive controls of a running program as assistive technologies see them, printed as JSON.

Run inside a machine (Machine.accessible_tree), on the machine's session bus where the accessibility bus
launcher runs. Usage: atspi_tree.py [--texts] PID [KEY]. Presses KEY first when given (xdotool key). Prints the
controls and the focus of the program with that process id:
for every showing control of every window, its window's title, its role, its accessible name, its path of child
indices, whether it has the keyboard focus, is checked and can be used now, and for a list the row it shows; and
the widget that has the keyboard focus (window, role, name, path), a control or not (a tile's list cell), or
null. With --texts also the words the windows show, as a screen reader reads them out: for every showing label,
its window's title, its text and its path.
"""
import argparse
import json
import subprocess
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

# What a person operates: what a screen reader must be able to name. A tile is a push button.
INTERACTIVE = {Atspi.Role.PUSH_BUTTON, Atspi.Role.TOGGLE_BUTTON, Atspi.Role.CHECK_BOX, Atspi.Role.RADIO_BUTTON,
               Atspi.Role.COMBO_BOX, Atspi.Role.ENTRY, Atspi.Role.PASSWORD_TEXT, Atspi.Role.SPIN_BUTTON,
               Atspi.Role.SLIDER}


def shown_value(node, role):
    """What a list shows as chosen (its selected row's name), which its own name does not say; else ""."""
    if role != Atspi.Role.COMBO_BOX:
        return ""
    try:
        chosen = node.get_selected_child(0)
        return (chosen.get_name() or "") if chosen is not None else ""
    except Exception:
        return ""


def label_text(node):
    """A label's whole text as its text interface gives it (what a screen reader reads out, with no markup and
    no line breaks but its own), or its name where it has none."""
    if node.get_text_iface() is None:
        return node.get_name() or ""
    return node.get_text(0, -1) or ""


def walk(node, window, path, found, focus, heard, texts, depth=0):
    if node is None or depth > 60:
        return
    # A widget destroyed while we walk (a window being rebuilt) is left out
    # with all it held: any call on it fails from then on.
    try:
        role = node.get_role()
        states = node.get_state_set()
        if not states.contains(Atspi.StateType.SHOWING) and depth > 0:
            return
        control = ({"window": window, "role": node.get_role_name(), "name": node.get_name() or "", "path": path,
                    "focused": states.contains(Atspi.StateType.FOCUSED),
                    "checked": states.contains(Atspi.StateType.CHECKED),
                    "enabled": states.contains(Atspi.StateType.SENSITIVE), "value": shown_value(node, role)}
                   if role in INTERACTIVE else None)
        # The focus heard moving wins over a state read.
        if depth > 0 and (node == heard or (heard is None and states.contains(Atspi.StateType.FOCUSED))):
            focus.append({"window": window, "role": node.get_role_name(), "name": node.get_name() or "", "path": path})
        text = ({"window": window, "role": node.get_role_name(), "text": label_text(node), "path": path}
                if texts is not None and role == Atspi.Role.LABEL else None)
        children = [node.get_child_at_index(index) for index in range(node.get_child_count())]
    except Exception:
        return
    if control is not None:
        found.append(control)
    if text is not None:
        texts.append(text)
    for index, child in enumerate(children):
        walk(child, window, path + [index], found, focus, heard, texts, depth + 1)


def standing_for(node):
    """The control a focused widget stands for, as a screen reader names it: a list's own inner button stands for
    the list, which lists no such child (so no walk finds it focused)."""
    control = at = node
    while at is not None and at.get_role() != Atspi.Role.APPLICATION:
        if at.get_role() == Atspi.Role.COMBO_BOX:
            control = at
        at = at.get_parent()
    return control


def focus_after(pid, key):
    """Presses the key (xdotool) and listens, as a screen reader does, for where the program's focus goes; the
    control it went to, or None when it did not move within ten seconds."""
    heard = []

    def on_focus(event):
        try:
            if event.detail1 == 1 and event.source.get_process_id() == pid:
                heard.append(standing_for(event.source))
                Atspi.event_quit()
        except Exception:  # gone while we look
            pass
    listener = Atspi.EventListener.new(on_focus)
    listener.register("object:state-changed:focused")
    GLib.timeout_add_seconds(10, lambda: Atspi.event_quit() and False)
    subprocess.run(["xdotool", "key", key], check=True)
    Atspi.event_main()
    listener.deregister("object:state-changed:focused")
    return heard[-1] if heard else None


def main():
    parser = argparse.ArgumentParser()
    # Off unless asked: the walk by keys looks at the tree after each of some two hundred presses, and every
    # label's text costs it one more call on the program.
    parser.add_argument("--texts", action="store_true")
    parser.add_argument("pid", type=int)
    parser.add_argument("key", nargs="?")
    args = parser.parse_args()
    pid = args.pid
    # With a key to press: the focus is the one heard moving after the press.
    heard = focus_after(pid, args.key) if args.key else None
    desktop = Atspi.get_desktop(0)
    found, apps, focus = [], [], []
    texts = [] if args.texts else None
    for index in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(index)
        if app is None or app.get_process_id() != pid:
            continue
        apps.append(app.get_name())
        for window_index in range(app.get_child_count()):
            try:
                window = app.get_child_at_index(window_index)
                title = (window.get_name() or "") if window is not None else None
            except Exception:  # closed while we walk
                continue
            if window is not None:
                walk(window, title, [window_index], found, focus, heard, texts)
    tree = {"applications": apps, "controls": found, "focus": focus[0] if focus else None}
    if texts is not None:
        tree["texts"] = texts
    json.dump(tree, sys.stdout)


if __name__ == "__main__":
    main()
