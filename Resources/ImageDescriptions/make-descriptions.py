#!/usr/bin/env python3
"""Writes the built-in image descriptions of the native formats (resource type 10000, ids 100 to 111).

Each is the 86 fixed bytes of an image description in this machine's byte order (little-endian), the
form the Movie Toolbox hands descriptions out in. Run from this folder; the outputs are checked in.
"""
import struct

def code(text):
    return struct.unpack(">I", text.encode("latin-1"))[0]

# id, codec, stored idSize, resvd1, resvd2, dataRefIndex, vendor, temporalQuality, width, height, name
DESCRIPTIONS = [
    (100, "dvc ", 86, 0, 0, 0, "appl", 0x400, 720, 480, "DV/DVCPRO - NTSC"),
    (101, "dvcp", 86, 0, 0, 1, "appl", 0, 720, 576, "DV - PAL"),
    (102, "v210", 86, 0, 0, 0, "KeyG", 0x400, 1920, 1080, "Uncompressed 10-bit 4:2:2"),
    (103, "2vuy", 86, 0, 0, 0, "KeyG", 0x400, 1920, 1080, "Uncompressed 8-bit 4:2:2"),
    (104, "dvh2", 174, 0x19004B48, 1, 0, "appl", 0, 1440, 1080, "DVCPRO HD 1080p25"),
    (105, "dvh3", 174, 0x0281E1B8, 1, 0, "appl", 0, 1280, 1080, "DVCPRO HD 1080p30"),
    (106, "dvh5", 186, 0x19004384, 1, 0, "appl", 0, 1440, 1080, "DVCPRO HD 1080i50"),
    (107, "dvh6", 186, 0x04028AAC, 1, 0, "appl", 0, 1280, 1080, "DVCPRO HD 1080i60"),
    (108, "dvhq", 186, 0x0281E728, 1, 0, "appl", 0, 960, 720, "DVCPRO HD 720p50"),
    (109, "dvhp", 186, 0x0281EEE8, 1, 0, "appl", 0, 960, 720, "DVCPRO HD 720p60"),
    (110, "dv5n", 174, 0x160077B0, 1, 0, "appl", 0, 720, 480, "DVCPRO50 - NTSC"),
    (111, "dv5p", 174, 0x16007D20, 1, 0, "appl", 0, 720, 576, "DVCPRO50 - PAL"),
]

for (rid, ctype, idsize, resvd1, resvd2, dataref, vendor, tq, width, height, name) in DESCRIPTIONS:
    text = name.encode("latin-1")
    pascal = bytes([len(text)]) + text + bytes(31 - len(text))
    body = struct.pack("<iIIhhhhIIIhhiiih", idsize, code(ctype), resvd1, resvd2, dataref, 1, 0, code(vendor),
                       tq, 0x400, width, height, 0x00480000, 0x00480000, 0, 1)
    body += pascal + struct.pack("<hh", 24, -1)
    assert len(body) == 86
    with open(f"{rid}.idsc", "wb") as out:
        out.write(body)
