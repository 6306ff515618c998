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

# Seeds of the device packet-handler target: byte 0 mode (+4: the device whose requests arrive in
# the clear), byte 1 packet type, then the payload or inner request (see device_packet_fuzz.cpp).
dev = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus', 'sablo_device_packet')
os.makedirs(dev, exist_ok=True)

def device_seed(name, mode, ptype, body):
    with open(os.path.join(dev, name), 'wb') as f:
        f.write(bytes([mode, ptype]) + body)

def inner(func, args=None):
    req = {'func': func}
    if args is not None:
        req['args'] = args
    return json.dumps(req).encode()

device_seed('login_ok', 0, 2, json.dumps({'code': 200}).encode())
device_seed('login_redirect', 0, 2, json.dumps({'code': 301}).encode())
device_seed('login_refused', 0, 2, json.dumps({'code': 4003}).encode())
device_seed('long_sleep_answer', 0, 15, json.dumps({'code': 503}).encode())
device_seed('unknown_type', 0, 99, b'{"x":1}')
device_seed('raw_request', 0, 3, fwd)
device_seed('raw_big_request', 0, 16, bigfwd)
device_seed('raw_bad_serial', 0, 3, json.dumps({'identity': 'a', 'content': 'QUJD', 'serialNum': '12x'}).encode())
device_seed('sealed_get_profile', 1, 0, inner('getProfile'))
device_seed('sealed_echo', 1, 0, inner('echo', {'text': 'hello', 'n': [1, 2, 3]}))
device_seed('sealed_ready_to_connect', 1, 0, inner('readyToConnect', {'uid': 'u-1', 'port': 7}))
device_seed('sealed_webrtc', 1, 0, inner('startWebRtcStreams', {'offer': 'x'}))
device_seed('sealed_last_will', 1, 0, inner('setLastWill', {'topic': 't', 'message': 'gone'}))
device_seed('sealed_push_add', 1, 0, inner('addPushNotificationService', {'url': 'https://127.0.0.1/p'}))
device_seed('sealed_push_query', 1, 0, inner('queryPushNotificationService', {}))
device_seed('sealed_forward_command', 1, 0, inner('forwardCommand', {'udid': 'n1', 'command': {'func': 'x'}}))
device_seed('sealed_get_nodes', 1, 0, inner('getNodes'))
device_seed('sealed_bind_success', 1, 0, inner('bindSuccess'))
device_seed('sealed_unknown_func', 1, 0, inner('noSuchCommand', 5))
device_seed('sealed_not_json', 1, 0, b'{"func":')
device_seed('sealed_zero_inside', 1, 0, b'{"func":"echo"}\x00tail')
device_seed('compressed_echo', 2, 0, inner('echo', {'text': 'abc' * 400}))
device_seed('plain_device_echo', 4 | 3, 0, inner('echo', {'a': 1}))
device_seed('plain_device_big', 4 | 3, 1, inner('getProfile'))
device_seed('sealed_deep_args', 1, 0, b'{"func":"echo","args":' + b'[' * 3000 + b']' * 3000 + b'}')
