#!/usr/bin/env python3
"""Writes the seeds of the local-network and Wi-Fi-setup fuzz targets (run once; files committed)."""
import json, os, struct

here = os.path.dirname(os.path.abspath(__file__))

def write(target, name, data):
    d = os.path.join(here, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)

def packet(t, payload, version=3):
    return bytes([version, t]) + struct.pack('>H', len(payload)) + payload

def big(t, payload, announced=None):
    return bytes([3, t]) + struct.pack('>I', len(payload) if announced is None else announced) + payload

udid40 = b'F' * 40
fwd = json.dumps({'identity': 'app', 'content': 'QUJD', 'serialNum': '7'}).encode()
# mode odd: datagram on the shared port; even: a local connection (read size from the mode)
write('sablo_lan', 'probe_for_device', b'\x01' + packet(1, json.dumps({'public_udid': udid40.decode()}).encode()))
write('sablo_lan', 'probe_lying_length', b'\x01' + bytes([3, 1, 0xff, 0xff]) + b'{}')
write('sablo_lan', 'advert', b'\x03' + packet(0, json.dumps({'public_udid': 'X' * 40, 'cast_interval_ms': 10000, 'port': 42138}).encode()))
write('sablo_lan', 'advert_deep', b'\x05' + packet(0, b'[' * 30000 + b']' * 30000))
write('sablo_lan', 'forward_whole', b'\xfe' + packet(3, fwd))
write('sablo_lan', 'forward_byte_by_byte', b'\x00' + packet(3, fwd) + packet(3, fwd))
write('sablo_lan', 'big_announcement', b'\x02' + big(16, b'{}', announced=0x00200000))
write('sablo_lan', 'unknown_type', b'\x04' + packet(12, b'{}'))
write('sablo_lan', 'big_forward', b'\x10' + big(16, json.dumps({'identity': 'a', 'content': 'A' * 200000, 'compressed': False, 'originalLen': 3}).encode()))

def search(sid=b''):
    return struct.pack('<I', 36) + sid.ljust(32, b'\0')

def tcp_req(udid, pw):
    return (struct.pack('<I', 112) + udid + b'\0' + pw).ljust(112, b'\0')

def header(t, length=16):
    return struct.pack('>IIII', length, 42, 1, t)

# mode % 3 == 0: plain datagram (encrypted by the target); 1: raw datagram; 2: IOCtrl stream
write('sablo_wifi_setup', 'search_empty', b'\x00' + header(2) + search())
write('sablo_wifi_setup', 'search_named', b'\x00' + header(2) + search(b'some-id'))
write('sablo_wifi_setup', 'search_short', b'\x00' + header(2) + search()[:10])
write('sablo_wifi_setup', 'tcp_request', b'\x00' + header(4) + tcp_req(b'W' * 40, b'fuzz-pass'))
write('sablo_wifi_setup', 'tcp_wrong_password', b'\x00' + header(4) + tcp_req(b'W' * 40, b'nope'))
write('sablo_wifi_setup', 'tcp_unterminated', b'\x00' + header(4) + (struct.pack('<I', 112) + b'W' * 40 + b'\0' + b'p' * 67))
write('sablo_wifi_setup', 'oversized_plain', b'\x00' + header(2) + b'x' * 1500)
write('sablo_wifi_setup', 'raw_garbage', b'\x01' + bytes(range(256)) * 2)
ioctrl = struct.pack('>HH', 300, 16) + b'0123456789abcdef'
write('sablo_wifi_setup', 'ioctrl_split', b'\x02' + ioctrl * 3)
write('sablo_wifi_setup', 'ioctrl_largest', b'\xfe' + struct.pack('>HH', 10, 4092) + b'm' * 4092)
write('sablo_wifi_setup', 'ioctrl_too_large', b'\x06' + struct.pack('>HH', 10, 4093) + b'm' * 4093)
write('sablo_wifi_setup', 'ioctrl_zero_size', b'\x05' + struct.pack('>HH', 10, 0) + ioctrl)
write('sablo_wifi_setup', 'ioctrl_many', b'\x0e' + (struct.pack('>HH', 7, 1) + b'x') * 400)
