"""Captures one machine's UDP datagrams off the bridge and sends them again
from another machine under the first one's address: what a rogue machine
on the same network can do without knowing any key.

    datagrams.py capture PORT SOURCE DESTINATIONS OUT KEEP
        On the bridge's port PORT (run in the bridge's namespace), the whole
        IPv4 UDP datagrams from address SOURCE to any of DESTINATIONS (comma
        separated): the first KEEP and the last KEEP of them, written to OUT
        on SIGTERM. Prints "ready" once the socket listens.
    datagrams.py replay IN FORGERIES SEED
        Sends every datagram of IN again as it is (its source address
        spoofed, as captured), then FORGERIES copies of them with one to
        three payload bytes flipped, and some of them as they are from the
        subnet's broadcast address (x.y.z.255), each with its checksums made
        right so that the receiver's kernel hands it to the program. Prints
        the counts.

The file holds each datagram's IP packet behind its length (4 bytes, big
endian). A capture sees a sender's datagrams before its network card
finishes their checksums, so the replay computes them anew for every copy.
"""
import random
import signal
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
ETH_P_IP = 0x0800
# Captured datagrams sent again from the subnet's broadcast address.
BROADCAST_SOURCED = 20


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def with_checksums(packet):
    """The IPv4 UDP packet with its IP header's and UDP checksums computed anew."""
    head = (packet[0] & 0x0F) * 4
    ip = bytearray(packet[:head])
    ip[10:12] = b"\0\0"
    ip[10:12] = struct.pack("!H", checksum(bytes(ip)))
    udp = bytearray(packet[head:])
    udp[6:8] = b"\0\0"
    pseudo = packet[12:20] + struct.pack("!BBH", 0, 17, len(udp))
    value = checksum(pseudo + bytes(udp)) or 0xFFFF
    udp[6:8] = struct.pack("!H", value)
    return bytes(ip) + bytes(udp)


def capture(port, source, destinations, out, keep):
    wanted_source = socket.inet_aton(source)
    wanted = {socket.inet_aton(d) for d in destinations.split(",")}
    first, last = [], []
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sock.bind((port, 0))
    sock.settimeout(0.2)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    print("ready", flush=True)
    while not stop:
        try:
            frame = sock.recv(65536)
        except socket.timeout:
            continue
        except InterruptedError:
            continue
        if len(frame) < 14 + 28 or struct.unpack("!H", frame[12:14])[0] != ETH_P_IP:
            continue
        packet = frame[14:]
        head = (packet[0] & 0x0F) * 4
        total = struct.unpack("!H", packet[2:4])[0]
        fragment = struct.unpack("!H", packet[6:8])[0] & 0x3FFF
        if packet[9] != 17 or fragment or total > len(packet) or packet[12:16] != wanted_source or packet[16:20] not in wanted:
            continue
        packet = packet[:total]
        if head + 8 > total:
            continue
        if len(first) < keep:
            first.append(packet)
        else:
            last.append(packet)
            if len(last) > keep:
                del last[0]
    with open(out, "wb") as text:
        for packet in first + last:
            text.write(struct.pack("!I", len(packet)) + packet)


def replay(path, forgeries, seed):
    packets = []
    with open(path, "rb") as data:
        blob = data.read()
    at = 0
    while at + 4 <= len(blob):
        length = struct.unpack("!I", blob[at:at + 4])[0]
        packets.append(blob[at + 4:at + 4 + length])
        at += 4 + length
    chooser = random.Random(seed)
    copies = list(packets)
    for _ in range(forgeries if packets else 0):
        packet = bytearray(chooser.choice(packets))
        payload = (packet[0] & 0x0F) * 4 + 8
        if len(packet) <= payload:
            continue
        for _ in range(chooser.randint(1, 3)):
            packet[chooser.randrange(payload, len(packet))] ^= chooser.randint(1, 255)
        copies.append(bytes(packet))
    # Some sent as if from the subnet's broadcast address, which the kernel
    # delivers: an answer to it is refused on a socket not meant for
    # broadcasts, and must cost the receiver no more than that answer.
    for packet in chooser.sample(packets, min(BROADCAST_SOURCED, len(packets)) if forgeries else 0):
        packet = bytearray(packet)
        packet[15] = 255
        copies.append(bytes(packet))
    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sent = 0
    for index, packet in enumerate(copies):
        sock.sendto(with_checksums(packet), (socket.inet_ntoa(packet[16:20]), 0))
        sent += 1
        # Paced: a burst the receiver's socket cannot hold would only test its buffer.
        if index % 20 == 19:
            time.sleep(0.005)
    print(f"sent {len(packets)} {sent - len(packets)}", flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "capture":
        capture(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]))
    elif sys.argv[1] == "replay":
        replay(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit(f"unknown command {sys.argv[1]}")
