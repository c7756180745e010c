"""Reads a running program's windows as a screen reader does, printed as JSON.

Run inside a machine (Machine.read_aloud), on the machine's session bus where the accessibility bus launcher
runs. Usage: screen_reader.py [--find NAME] PID TITLE ROUNDS. Listens, as a screen reader does, for the events the program
sends (which makes its bridge send them), then walks every window of the program with that process id whose
title matches the pattern TITLE, ROUNDS times: every node, shown or not, its name, description, role, every
state of its state set, its relations, its children, and the text of every label. Prints the walks' counts:
{"windows": titles walked, "nodes": nodes read, "events": events heard}; with --find also "found", the middle
of the first showing button named NAME on the screen ([x, y]) or null, for a person to click there.
"""
import argparse
import json
import re
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

# What a screen reader listens for: the bridge sends only the events someone listens for.
EVENTS = ("object:state-changed", "object:children-changed", "object:property-change", "object:text-changed",
          "object:visible-data-changed", "window:activate", "window:deactivate", "focus:")
STATES = [Atspi.StateType(value) for value in range(1, Atspi.StateType.LAST_DEFINED)]


def where(node, name, depth=0):
    """The middle on the screen of the first showing button named `name` at or below the node, or None."""
    if node is None or depth > 60:
        return None
    try:
        if not node.get_state_set().contains(Atspi.StateType.SHOWING):
            return None
        if node.get_role() == Atspi.Role.PUSH_BUTTON and node.get_name() == name:
            box = node.get_extents(Atspi.CoordType.SCREEN)
            return [box.x + box.width // 2, box.y + box.height // 2]
        children = [node.get_child_at_index(index) for index in range(node.get_child_count())]
    except Exception:
        return None
    return next((found for found in (where(child, name, depth + 1) for child in children) if found), None)


def read(node, depth=0):
    """Reads the node and all below it; how many nodes it read."""
    if node is None or depth > 60:
        return 0
    # A widget destroyed while we read (a window being rebuilt) is left out with all it held.
    try:
        node.get_name()
        node.get_description()
        role = node.get_role()
        node.get_role_name()
        states = node.get_state_set()
        for state in STATES:
            states.contains(state)
        for relation in node.get_relation_set() or []:
            for index in range(relation.get_n_targets()):
                relation.get_target(index)
        if role == Atspi.Role.LABEL and node.get_text_iface() is not None:
            node.get_text(0, -1)
        children = [node.get_child_at_index(index) for index in range(node.get_child_count())]
    except Exception:
        return 0
    return 1 + sum(read(child, depth + 1) for child in children)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--find")
    parser.add_argument("pid", type=int)
    parser.add_argument("title")
    parser.add_argument("rounds", type=int)
    args = parser.parse_args()
    heard = []
    listener = Atspi.EventListener.new(lambda event: heard.append(event.type))
    for kind in EVENTS:
        listener.register(kind)
    walked, nodes, found = set(), 0, None
    desktop = Atspi.get_desktop(0)
    for _ in range(args.rounds):
        # The events queued since the last walk are taken in between, as a screen reader takes them.
        context = GLib.MainContext.default()
        while context.pending():
            context.iteration(False)
        for index in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(index)
            try:
                if app is None or app.get_process_id() != args.pid:
                    continue
                windows = [app.get_child_at_index(at) for at in range(app.get_child_count())]
            except Exception:  # gone while we look
                continue
            for window in windows:
                try:
                    title = (window.get_name() or "") if window is not None else ""
                except Exception:
                    continue
                if re.search(args.title, title):
                    walked.add(title)
                    nodes += read(window)
                    if args.find and found is None:
                        found = where(window, args.find)
    for kind in EVENTS:
        listener.deregister(kind)
    result = {"windows": sorted(walked), "nodes": nodes, "events": len(heard)}
    if args.find:
        result["found"] = found
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
