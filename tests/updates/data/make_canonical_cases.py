#!/usr/bin/env python3
# Writes canonical_cases.json: manifests as the service may send them, each
# with its canonical bytes as an independent writer (Python's json module,
# keys sorted, no white space, non-ASCII kept) produces them. Run once; the
# output is committed and read by the tests.
import json
import os

CASES = [
    ("key_order", '{"b":1,"a":2,"B":3,"_":4,"aa":5,"a a":6,"A":7}'),
    ("nested_objects", '{"z":{"y":{"b":[{"d":1,"c":2}],"a":null}},"m":[{"k":true,"j":false}],"a":{}}'),
    ("unicode_kept", '{"notes":"Correções: ação, versão — “aspas” 日本 😀","título":"é"}'),
    ("unicode_escapes_in_input", '{"n":"\\u00e9\\u4e2d\\ud83d\\ude00\\u2028"}'),
    ("code_point_key_order", '{"\\uffff":1,"\\ud83d\\ude00":2,"\\u00e9":3,"z":4,"Z":5,"\\u0100":6}'),
    ("control_characters", '{"c":"\\u0000\\u0001\\b\\t\\n\\u000b\\f\\r\\u001f\\u007f \\" \\\\ /"}'),
    ("integers", '{"a":0,"b":-0,"c":123,"d":-45,"e":9007199254740993,"f":18446744073709551615,'
                 '"g":-9223372036854775808,"h":123456789012345678901234567890}'),
    ("doubles_at_exponent_boundaries", '{"a":1e-05,"b":0.0001,"c":1e+16,"d":1e15,"e":2.0,"f":1.5e-07,'
                                       '"g":9999999999999998.0,"h":0.00012345,"i":1.5e16}'),
    ("doubles_other", '{"a":-0.0,"b":0.1,"c":123.456,"d":1e22,"e":5e-324,"f":1.7976931348623157e308,'
                      '"g":1.0e2,"h":-2.5E-3,"i":3.0e0}'),
    ("literals_and_arrays", '{"t":true,"f":false,"n":null,"e":[],"o":{},"l":[3,1,2,[{"b":0,"a":0}]]}'),
    ("white_space_dropped", ' {\n  "version" : "4.1.0",\t"mandatory" : false ,\r\n "size_bytes" : 10 }\n'),
    ("repeated_key_keeps_last", '{"a":1,"a":2}'),
    ("manifest", '{"version":"4.1.0","minimum_version":"4.0.0","download_url":"https://example.com/PelkDrive%204.1.msi",'
                 '"sha256":"ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789","size_bytes":1048576,'
                 '"mandatory":false,"notes":"Correções de sincronização","published_at":"2026-12-15T10:00:00Z"}'),
]

out = []
for name, text in CASES:
    canonical = json.dumps(json.loads(text), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    out.append({"name": name, "input": text, "canonical": canonical})

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "canonical_cases.json"), "w", encoding="ascii") as f:
    json.dump(out, f, ensure_ascii=True, indent=1)
    f.write("\n")
