#!/usr/bin/env python3
"""The schema generator's checks: a broken schema source fails with the file and line at fault."""
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.environ.get('TESSMILL_SOURCE_DIR', os.path.join(HERE, '..', '..'))
sys.path.insert(0, os.path.join(ROOT, 'schema', 'generator'))

import kkschemagen  # noqa: E402
import schemaemit  # noqa: E402
from schemaemit import field_name  # noqa: E402
from schemasource import SchemaError  # noqa: E402

GOOD = '''\
enum kkColour
  0 "red"
  1 "green"
end
flags kkBits
  bit 0 "one"
  bit 3 "four"
end
type kkThing "thng" 2
  group empty 0x10
  INT "count" = 1 [0, 10]
  ENUM "colour" kkColour = 1 "green"
  FLAGS "bits" kkBits = 0x9 ("one", "four")
  PADDING 4
  STRING "name" = "x" max 8
  BLOCK "parts" kkPart 0..4
  REFERENCE "other" to "thng" flag 1
  version 1
    drop "colour"
    drop "bits"
    insert after "count": INT "extra"
    drop "padding 4 bytes"
    constraint "count" = 2 [0, 5]
  version 0
    replace "name": INT "name"
    insert after "name": PADDING 4
  cast 0 rename "name" "name"
  cast 1 skip "count"
end
type kkPart "part" 0
  FLOAT "value" = 0.1 [0, 1]
end
'''


def load(text):
    d = tempfile.mkdtemp()
    with open(os.path.join(d, 'catalogue.txt'), 'w') as f:
        f.write('t.schema\n')
    with open(os.path.join(d, 't.schema'), 'w') as f:
        f.write(text)
    return kkschemagen.load(d)[0]


class GeneratorChecks(unittest.TestCase):
    def fails(self, text, line, words):
        with self.assertRaises(SchemaError) as cm:
            load(text)
        msg = str(cm.exception)
        self.assertIn('t.schema:%d:' % line, msg)
        self.assertIn(words, msg)

    def test_good_source_expands(self):
        s = load(GOOD)
        t = s.type_by_name['kkThing']
        v0 = [a.name for a in t.versions[0].attrs]
        self.assertEqual(v0, ['count', 'extra', 'name', 'padding 4 bytes', 'parts', 'other'])
        self.assertEqual(t.versions[2].size, 88)
        self.assertEqual(t.versions[1].attrs[0].constraint.values['def'], 2)
        self.assertEqual(t.versions[0].attrs[0].constraint.values['def'], 2)  # inherited from version 1
        self.assertEqual(s.counts['casts'], 2)
        self.assertEqual(s.counts['inline block headings'], 3)

    def test_errors_name_file_and_line(self):
        cases = [
            (GOOD.replace('  cast 0', '    drop comment "note"\n  cast 0'), 27, 'no comment "note"'),
            (GOOD.replace('INT "count"', 'SHORT "count"'), 12, '"colour" at offset 2 is not aligned to 4'),
            (GOOD.replace('    drop "padding 4 bytes"\n', ''), 18, '"name" (line 15) at offset 12 is not aligned to 8'),
            (GOOD.replace('= 1 "green"', '= 7'), 12, 'Default is not a possible Enum Value'),
            (GOOD.replace('= 1 "green"', '= 1 "red"'), 12, 'label'),
            (GOOD.replace('0x9 ("one", "four")', '0x2'), 13, 'Default contains Bits'),
            (GOOD.replace('= 1 [0, 10]', '= 11 [0, 10]'), 11, 'min <= def <= max'),
            (GOOD.replace('= "x" max 8', '= "toolongtext" max 8'), 15, 'larger than max_length'),
            (GOOD.replace('kkPart 0..4', 'kkNothing 0..4'), 16, 'unknown block element type'),
            (GOOD.replace('to "thng"', 'to "none"'), 17, 'no group "none"'),
            (GOOD.replace('drop "colour"', 'drop "color"'), 19, 'no attribute "color"'),
            (GOOD.replace('  version 0\n', '  version 5\n'), 24, 'version 0 expected'),
            (GOOD.replace('cast 1 skip "count"', 'cast 1 skip "colour"'), 28, 'KK_CAST_SKIP'),
            (GOOD.replace('cast 0 rename "name" "name"', 'cast 2 rename "name" "name"'), 27, 'no cast from version 2'),
            (GOOD.replace('  0 "red"\n', '  1 "red"\n'), 3, 'repeats'),
            (GOOD.replace('FLOAT "value"', 'COLOR "value"'), 31, 'not an integer'),
            (GOOD.replace('INT "count"', 'INT "count" x'), 11, 'unexpected'),
        ]
        for text, line, words in cases:
            with self.subTest(words=words):
                self.fails(text, line, words)

    def test_field_names(self):
        self.assertEqual(field_name('player name'), 'playerName')
        self.assertEqual(field_name('step size, iterate objects every [ms]'), 'stepSizeIterateObjectsEveryMs')
        self.assertEqual(field_name('ERP for contact joints'), 'erpForContactJoints')
        self.assertEqual(field_name('Smallest X Value in Knots'), 'smallestXValueInKnots')
        self.assertEqual(field_name('PS5: Should we ask'), 'ps5ShouldWeAsk')
        self.assertEqual(field_name('3d view'), '_3dView')
        self.assertEqual(field_name('default'), 'default_')
        self.assertEqual(field_name('[]'), 'attr')
        self.assertEqual(field_name('\tWindowBars'), 'windowBars')

    def test_pending_functions_end_the_run_naming_themselves(self):
        text = GOOD.replace('  cast 1 skip "count"\n',
                            '  cast 1 skip "count"\n  cast 1 function kkThing1to2 pending\n'
                            '  cast 0 function kkThing0to1\n')
        out = tempfile.mkdtemp()
        schemaemit.emit(load(text), out, 2)
        with open(os.path.join(out, 'kkschema_pending.cpp'), encoding='utf-8') as f:
            pending = f.read()
        self.assertIn('void kkThing1to2(const void*, void*) {', pending)
        self.assertIn('K_FATAL("kkThing1to2: conversion function not written yet");', pending)
        self.assertNotIn('kkThing0to1', pending)  # written by hand
        with open(os.path.join(out, 'kschema', 'kkschema.h'), encoding='utf-8') as f:
            self.assertIn('void kkThing0to1(const void* from, void* to);', f.read())

        # One routine is either written or pending in every step that it serves.
        mixed = GOOD.replace('  cast 1 skip "count"\n',
                             '  cast 1 function kkThingB via kkThingA pending\n'
                             '  cast 0 function kkThingA\n')
        with self.assertRaises(SchemaError) as cm:
            schemaemit.emit(load(mixed), tempfile.mkdtemp(), 2)
        self.assertIn('pending in one step and written in another', str(cm.exception))


if __name__ == '__main__':
    unittest.main()
