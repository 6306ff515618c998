#!/usr/bin/env python3
"""Turns the cloud console's report lines ("<qos> <json>") into one short line each."""
import json
import sys

for line in sys.stdin:
    line = line.rstrip("\n")
    qos, _, text = line.partition(" ")
    try:
        msg = json.loads(text)
    except ValueError:
        print(line)
        continue
    kind, data = msg.get("kind"), msg.get("data") or {}
    if kind == "printer":
        fdm, prog = data.get("fdmStatus", {}), data.get("printData", {}).get("progData", {})
        print(f"printer (qos {qos}) state={data.get('state')!r} file={data.get('printData', {}).get('file')!r} "
              f"layer {prog.get('currentNum')}/{prog.get('totalNum')} "
              f"extruder {fdm.get('extruder', {}).get('temperature')}/{fdm.get('extruder', {}).get('target')} "
              f"bed {fdm.get('heater_bed', {}).get('temperature')}/{fdm.get('heater_bed', {}).get('target')} "
              f"part fan {fdm.get('part_fan', {}).get('speed')}")
    else:
        print(f"{kind} (qos {qos}) {json.dumps(data)}")
    sys.stdout.flush()
