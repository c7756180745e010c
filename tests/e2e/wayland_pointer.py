"""A mouse for a headless sway, for the end-to-end suite.

sway's headless output has no input device, so its seat offers clients no
pointer and nothing reaches a native Wayland window. This client plugs in a
virtual pointer (wlr-virtual-pointer) and holds it while its standard input
is open; the test then moves and presses it with sway's own seat commands
(`swaymsg seat - cursor set X Y`, `cursor press button1`), which act on the
seat's cursor as a person's mouse does.

It speaks the Wayland wire protocol itself: the few requests it sends need
no client library. Run in the machine with its WAYLAND_DISPLAY and
XDG_RUNTIME_DIR; prints "ready" once sway has the device.
"""
import os
import socket
import struct
import sys

MANAGER = "zwlr_virtual_pointer_manager_v1"


class Connection:
    def __init__(self):
        path = os.environ["WAYLAND_DISPLAY"]
        if not path.startswith("/"):
            path = os.path.join(os.environ["XDG_RUNTIME_DIR"], path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.next_id = 2
        self.pending = b""

    def new_id(self):
        made, self.next_id = self.next_id, self.next_id + 1
        return made

    def send(self, target, opcode, body=b""):
        self.sock.sendall(struct.pack("=II", target, (8 + len(body)) << 16 | opcode) + body)

    def events(self):
        """(object, opcode, body) of the events that came, waiting for at least one."""
        while True:
            data = self.sock.recv(65536)
            if not data:
                raise RuntimeError("the compositor closed the connection")
            self.pending += data
            found = []
            while len(self.pending) >= 8:
                target, word = struct.unpack_from("=II", self.pending)
                size = word >> 16
                if len(self.pending) < size:
                    break
                found.append((target, word & 0xFFFF, self.pending[8:size]))
                self.pending = self.pending[size:]
            if found:
                return found

    def roundtrip(self, handle):
        """Sends wl_display.sync and hands every event to `handle` until its answer came."""
        callback = self.new_id()
        self.send(1, 0, struct.pack("=I", callback))
        while True:
            for target, opcode, body in self.events():
                if target == 1 and opcode == 0:  # wl_display.error
                    code = struct.unpack_from("=II", body)[1]
                    raise RuntimeError(f"protocol error {code}: {string(body, 8)[0]}")
                if target == callback:
                    return
                handle(target, opcode, body)


def string(body, at):
    """The wire string at `at` and the offset after it."""
    length = struct.unpack_from("=I", body, at)[0]
    text = body[at + 4:at + 4 + length - 1].decode()
    return text, at + 4 + (length + 3) // 4 * 4


def wire_string(text):
    data = text.encode() + b"\0"
    return struct.pack("=I", len(data)) + data + b"\0" * (-len(data) % 4)


def main():
    connection = Connection()
    registry = connection.new_id()
    connection.send(1, 1, struct.pack("=I", registry))  # wl_display.get_registry
    globals_ = {}

    def announce(target, opcode, body):
        if target == registry and opcode == 0:  # wl_registry.global
            name = struct.unpack_from("=I", body)[0]
            interface, at = string(body, 4)
            globals_[interface] = (name, struct.unpack_from("=I", body, at)[0])
    connection.roundtrip(announce)
    if MANAGER not in globals_:
        raise RuntimeError(f"the compositor offers no {MANAGER}")
    name, _ = globals_[MANAGER]
    manager = connection.new_id()
    connection.send(registry, 0, struct.pack("=I", name) + wire_string(MANAGER) + struct.pack("=II", 1, manager))
    pointer = connection.new_id()
    # create_virtual_pointer on the default seat.
    connection.send(manager, 0, struct.pack("=II", 0, pointer))
    connection.roundtrip(lambda *event: None)
    print("ready", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
