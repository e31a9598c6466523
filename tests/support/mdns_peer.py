#!/usr/bin/env python3
"""An independent multicast-DNS peer for tests, on python3-zeroconf.

Speaks on 127.0.0.1 only (the loopback interface of a test's own network
namespace, with multicast switched on). Each mode writes JSON lines to the
--record file as things happen, so the test can follow it, and ends by
itself.

  resolve --type T --name N --seconds S
      resolves the service N and records {"event": "resolved", ...}; then
      records {"event": "removed", "name": N} when it goes away.
  publish --type T --instance I --port P --prop k=v ... --seconds S
      registers the service at 127.0.0.1 for S seconds, recording
      {"event": "registered"} once it is on the link.
  listen --seconds S
      counts the multicast-DNS packets that reach port 5353 in S seconds.
"""

import argparse
import json
import socket
import struct
import sys
import threading
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf


def record(path, **fields):
    with open(path, "a", encoding="utf-8") as out:
        out.write(json.dumps(fields) + "\n")


def new_zeroconf():
    return Zeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)


def resolve(args):
    zc = new_zeroconf()
    removed = threading.Event()

    def changed(zeroconf, service_type, name, state_change):
        if name == args.name and state_change is ServiceStateChange.Removed:
            record(args.record, event="removed", name=name)
            removed.set()

    deadline = time.monotonic() + args.seconds
    info = None
    while info is None and time.monotonic() < deadline:
        candidate = zc.get_service_info(args.type, args.name, timeout=2000)
        if candidate is not None and candidate.parsed_addresses():
            info = candidate
    if info is None:
        record(args.record, event="unresolved")
        zc.close()
        return 1
    props = {k.decode(): (v.decode() if v is not None else None) for k, v in info.properties.items()}
    record(args.record, event="resolved", addresses=info.parsed_addresses(), port=info.port, properties=props)
    browser = ServiceBrowser(zc, args.type, handlers=[changed])
    removed.wait(max(0.0, deadline - time.monotonic()))
    browser.cancel()
    zc.close()
    return 0 if removed.is_set() else 1


def publish(args):
    zc = new_zeroconf()
    props = dict(p.split("=", 1) for p in args.prop)
    info = ServiceInfo(args.type, f"{args.instance}.{args.type}", port=args.port, properties=props,
                       server=f"{args.instance}.local.", addresses=[socket.inet_aton("127.0.0.1")])
    zc.register_service(info)
    record(args.record, event="registered")
    time.sleep(args.seconds)
    zc.unregister_service(info)
    zc.close()
    return 0


def listen(args):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(("", 5353))
    group = struct.pack("4s4s", socket.inet_aton("224.0.0.251"), socket.inet_aton("127.0.0.1"))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, group)
    record(args.record, event="listening")
    count = 0
    deadline = time.monotonic() + args.seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            sock.recvfrom(9000)
            count += 1
        except socket.timeout:
            break
    record(args.record, event="packets", count=count)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["resolve", "publish", "listen"])
    parser.add_argument("--record", required=True)
    parser.add_argument("--type", default="_kestro._tcp.local.")
    parser.add_argument("--name")
    parser.add_argument("--instance")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--prop", action="append", default=[])
    parser.add_argument("--seconds", type=float, default=20.0)
    args = parser.parse_args()
    return {"resolve": resolve, "publish": publish, "listen": listen}[args.mode](args)


if __name__ == "__main__":
    sys.exit(main())
