#!/usr/bin/env python3
"""Writes the seed corpus of the bridge-packet fuzz target (run once; the files are committed)."""
import json, os, struct

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus', 'sablo_bridge_packet')
os.makedirs(out, exist_ok=True)

def normal(t, payload):
    return bytes([3, t]) + struct.pack('>H', len(payload)) + payload

def big(t, payload, announced=None):
    return bytes([3, t]) + struct.pack('>I', len(payload) if announced is None else announced) + payload

def write(name, chunk, stream):
    with open(os.path.join(out, name), 'wb') as f:
        f.write(bytes([chunk]) + stream)

login = json.dumps({'code': 200}).encode()
fwd = json.dumps({'identity': 'app', 'content': 'QUJD', 'serialNum': '7'}).encode()
bigfwd = json.dumps({'identity': 'app', 'content': 'QUJD', 'compressed': True, 'originalLen': 12}).encode()
write('login_response', 255, normal(2, login))
write('two_in_one_chunk', 255, normal(2, login) + normal(3, fwd))
write('byte_by_byte', 0, normal(3, fwd) + big(16, bigfwd))
write('trailing_header_bytes', 3, normal(2, login) + bytes([3, 3, 0]))
write('empty_payload', 1, normal(3, b'') + big(17, b''))
write('huge_announcement', 255, big(16, b'{}', announced=0x7fffffff))
write('unknown_type', 255, normal(99, b'{"x":1}'))
deep = b'[' * 200000 + b']' * 200000
write('deep_json_big_packet', 200, big(16, deep))
long_text = json.dumps({'identity': 'i' * 300, 'content': 'A' * 300000}).encode()
write('long_members', 255, big(16, long_text))
