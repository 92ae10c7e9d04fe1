#!/usr/bin/env python3
"""validate_json.py SCHEMA FILE: exit 0 when FILE's JSON follows SCHEMA, else 1 with each
fault on stdout (its path in the document and the reason)."""
import json
import sys

import jsonschema

schema = json.load(open(sys.argv[1]))
doc = json.load(open(sys.argv[2]))
cls = jsonschema.validators.validator_for(schema)
cls.check_schema(schema)
faults = sorted(cls(schema).iter_errors(doc), key=lambda e: list(e.path))
for e in faults:
    print("%s: %s" % ("/".join(str(p) for p in e.path) or "(top)", e.message))
sys.exit(1 if faults else 0)
