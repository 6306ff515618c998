#!/usr/bin/env python3
"""Writes the large seeds of the agent core's fuzz targets (the small ones are kept by hand)."""
import os

here = os.path.dirname(os.path.abspath(__file__))


def write(target, name, text):
    path = os.path.join(here, "corpus", target, name)
    with open(path, "w") as f:
        f.write(text)


# Cloud: a control command whose parameters nest 150,000 deep (300 KB), and a 2 MB name change.
depth = 150_000
write("cloud_message", "deep_parms",
      '{"kind":"printer","data":{"ac":"control","control":{"target":"fan","parms":' + "[" * depth + "]" * depth + "}}}")
name = '{"kind":"printer_name","data":{"name":"'
write("cloud_message", "two_megabytes", name + "n" * (2_000_000 - len(name) - 4) + '"}}\n')

# Screen: version data nesting 150,000 deep, unterminated (the stream ends inside it), then a
# valid value nesting just below the limit glued to it.
write("screen_message", "deep_version", '{"cmd":"version","data":' + "[" * depth + "]" * depth + "}")
write("screen_message", "deep_unterminated", '{"cmd":"device_name","data":{"name":' + "{" * depth)
