"""The interactive controls of a running program as assistive technologies see them, printed as JSON.

Run inside a machine (Machine.accessible_controls), on the machine's session bus where the accessibility bus
launcher runs. Usage: atspi_tree.py PID. Prints one list: for every showing control of every window of the
program with that process id, its window's title, its role, its accessible name and its path of child indices.
"""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# What a person operates: what a screen reader must be able to name. A tile is a push button.
INTERACTIVE = {Atspi.Role.PUSH_BUTTON, Atspi.Role.TOGGLE_BUTTON, Atspi.Role.CHECK_BOX, Atspi.Role.RADIO_BUTTON,
               Atspi.Role.COMBO_BOX, Atspi.Role.ENTRY, Atspi.Role.PASSWORD_TEXT, Atspi.Role.SPIN_BUTTON,
               Atspi.Role.SLIDER}


def walk(node, window, path, found, depth=0):
    if node is None or depth > 60:
        return
    # A widget destroyed while we walk (a window being rebuilt) is left out
    # with all it held: any call on it fails from then on.
    try:
        role = node.get_role()
        if not node.get_state_set().contains(Atspi.StateType.SHOWING) and depth > 0:
            return
        control = ({"window": window, "role": node.get_role_name(), "name": node.get_name() or "", "path": path}
                   if role in INTERACTIVE else None)
        children = [node.get_child_at_index(index) for index in range(node.get_child_count())]
    except Exception:
        return
    if control is not None:
        found.append(control)
    for index, child in enumerate(children):
        walk(child, window, path + [index], found, depth + 1)


def main():
    pid = int(sys.argv[1])
    desktop = Atspi.get_desktop(0)
    found, apps = [], []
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
                walk(window, title, [window_index], found)
    json.dump({"applications": apps, "controls": found}, sys.stdout)


if __name__ == "__main__":
    main()
