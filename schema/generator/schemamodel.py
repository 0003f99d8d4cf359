"""The schema model: expands every version, resolves and checks constraints, checks layouts,
enums, groups and casts, and counts the catalogue.

Every failure is a SchemaError naming the file and line of the statement at fault.
"""
import collections
import re

from schemasource import (DOMAINS, DOMAIN_INDEX, SchemaError, Where, Attr, Constraint, Cursor,
                          parse_constraint, f32)

# Size, alignment and compactness of every domain (ARRAY and PADDING depend on the attribute).
DOMAIN_LAYOUT = {
    'CHAR': (1, 1, 1), 'SHORT': (2, 2, 1), 'INT': (4, 4, 1), 'FLOAT': (4, 4, 1), 'DOUBLE': (8, 8, 0),
    'UINT8': (1, 1, 1), 'UINT16': (2, 2, 1), 'UINT32': (4, 4, 1), 'UINT64': (8, 8, 1),
    'COLOR': (4, 4, 1), 'VECTOR2': (8, 4, 1), 'VECTOR3': (12, 4, 1), 'VECTOR4': (16, 16, 1),
    'SHORT2': (4, 4, 1), 'SHORT4': (8, 8, 1), 'INT2': (8, 4, 1), 'INT4': (16, 4, 1),
    'FLOAT6': (24, 4, 1), 'MATRIX4': (64, 16, 1), 'QUATERNION': (16, 4, 1), 'ENUM': (4, 4, 1),
    'FLAGS': (4, 4, 1), 'STRING': (16, 8, 0), 'BLOB': (16, 8, 0), 'BLOCK': (24, 8, 0),
    'ARRAY': (0, 0, 1), 'REFERENCE': (32, 8, 0), 'COMMENT': (0, 1, 1), 'PADDING': (0, 1, 0),
    'NET_ADDRESS': (64, 8, 1),
}

# Constraint kinds (kkConstraint::Type).
KINDS = ['TYPE_NONE', 'TYPE_INT', 'TYPE_UINT', 'TYPE_FLOAT', 'TYPE_FLOAT_MULTIPLIER', 'TYPE_COLOR',
         'TYPE_VECTOR_FLOAT', 'TYPE_VECTOR_INT', 'TYPE_ENUM', 'TYPE_FLAGS', 'TYPE_STRING',
         'TYPE_TRANSLATE_CONSTANT', 'TYPE_BLOB', 'TYPE_CURVE', 'TYPE_COMMENT', 'TYPE_BLOCK', 'TYPE_ARRAY']

# The fixed value of every sentinel attribute (default, minimum and maximum).
SENTINEL_VALUE = 0x5E47141E

INT_LIMITS = {'CHAR': (-128, 127), 'SHORT': (-32768, 32767), 'INT': (-2147483648, 2147483647)}
UINT_LIMITS = {'UINT8': 255, 'UINT16': 65535, 'UINT32': 4294967295, 'UINT64': 18446744073709551615}
VECTOR_COMPONENTS = {'VECTOR2': 'xy', 'VECTOR3': 'xyz', 'VECTOR4': 'xyzw', 'SHORT2': 'xy',
                     'SHORT4': 'xyzw', 'INT2': 'xy', 'INT4': 'xyzw'}
TRANSLATE_CONSTANT = 'kkTranslateConstant'
CURVE = 'kkCurve'
BLOB_LIMIT = 1024 * 1024 * 1024


class ResolvedConstraint:
    """A constraint with its kind and values fixed."""

    def __init__(self, kind, values, where):
        self.kind = kind
        self.values = values
        self.where = where


class VAttr:
    """One attribute of one expanded version."""

    def __init__(self, a, constraint=None):
        self.src = a          # the Attr as written (shared between versions)
        self.where = a.where
        self.domain = a.domain
        self.name = a.name
        self.constraint = constraint  # ResolvedConstraint or None
        self.offset = -1
        self.size = 0
        self.align = 1
        self.field = None
        self.elem_ref = None  # (TypeModel, version) of a block's element

    def clone(self):
        v = VAttr(self.src, self.constraint)
        return v

    def is_comment(self):
        return self.domain == 'COMMENT'


class VersionModel:
    def __init__(self, tmodel, number, name, where):
        self.type = tmodel
        self.number = number
        self.name = name
        self.where = where
        self.attrs = []
        self.size = 0
        self.align = 1
        self.flags = 0

    @property
    def is_current(self):
        return self.number == self.type.version


class TypeModel:
    def __init__(self, t):
        self.src = t
        self.name = t.name
        self.tag = t.tag
        self.version = t.version
        self.where = t.where
        self.file = t.file
        self.versions = {}  # number -> VersionModel
        self.casts = {}     # from -> list of steps
        self.cast_where = {}

    def oldest(self):
        return min(self.versions)


def err(where, msg):
    raise SchemaError(where, msg)


# ------------------------------------------------------------------------------- version expansion

def find_data(attrs, name, ordinal, where, what='attribute'):
    k = 0
    for i, a in enumerate(attrs):
        if not a.is_comment() and a.name == name:
            k += 1
            if k == ordinal:
                return i
    if k == 0:
        err(where, 'no %s "%s" in the version this one is derived from' % (what, name))
    err(where, 'only %d attributes "%s" in the version this one is derived from, not #%d' % (k, name, ordinal))


def find_comment(attrs, text, ordinal, where):
    k = 0
    for i, a in enumerate(attrs):
        if a.is_comment() and a.name == text:
            k += 1
            if k == ordinal:
                return i
    err(where, 'no comment "%s" (#%d) in the version this one is derived from' % (text, ordinal))


def derive(base, edits, new_attr):
    """Apply one older version's structural statements to the attributes of the version it is
    derived from. Every name refers to that version before any statement applies."""
    removed = set()
    replaced = {}
    after = collections.defaultdict(list)
    first = []
    for e in edits:
        op, where = e[0], e[1]
        if op == 'drop':
            i = find_data(base, e[2], e[3], where)
            if i in removed or i in replaced:
                err(where, '"%s" is dropped or replaced twice' % e[2])
            removed.add(i)
        elif op == 'dropcomment':
            i = find_comment(base, e[2], e[3], where)
            if i in removed:
                err(where, 'comment "%s" dropped twice' % e[2])
            removed.add(i)
        elif op == 'insert':
            if e[2] is None:
                first.append(new_attr(e[3]))
            else:
                i = find_data(base, e[2][0], e[2][1], where)
                after[i].append(new_attr(e[3]))
        elif op == 'replace':
            i = find_data(base, e[2][0], e[2][1], where)
            if i in removed or i in replaced:
                err(where, '"%s" is dropped or replaced twice' % e[2][0])
            replaced[i] = new_attr(e[3])
    out = []
    pending = []
    first_done = False
    for i, a in enumerate(base):
        if a.is_comment():
            if i not in removed:
                pending.append(a.clone())
            continue
        if not first_done:
            out.extend(pending)
            pending = []
            out.extend(first)
            first_done = True
        if i in replaced:
            out.extend(pending)
            pending = []
            out.append(replaced[i])
        elif i not in removed:
            out.extend(pending)
            pending = []
            out.append(a.clone())
        out.extend(after.get(i, []))
    out.extend(pending)
    if not first_done:
        out.extend(first)
    return out


# ------------------------------------------------------------------------------------- the schema

class Schema:
    def __init__(self, items):
        self.items = items
        self.types = []      # TypeModel in registration order
        self.enums = []      # Enum in file order
        self.enum_by_name = {}
        self.type_by_name = {}
        self.version_by_name = {}  # name -> VersionModel
        self.group_tags = {}
        self.counts = collections.OrderedDict()
        for it in items:
            if it.__class__.__name__ == 'Enum':
                if it.name in self.enum_by_name:
                    err(it.where, 'enum or flags type %s declared twice' % it.name)
                self.enum_by_name[it.name] = it
                self.enums.append(it)
            else:
                if it.name in self.type_by_name:
                    err(it.where, 'type %s declared twice' % it.name)
                tm = TypeModel(it)
                self.type_by_name[it.name] = tm
                self.types.append(tm)
        self.check_enums()
        tags = {}
        for tm in self.types:
            if tm.tag in tags:
                err(tm.where, 'tag "%s" used by %s already' % (tm.tag, tags[tm.tag].name))
            if len(tm.tag.encode('utf-8')) != 4:
                err(tm.where, 'a tag has exactly four characters')
            tags[tm.tag] = tm
            if tm.src.group is not None:
                self.group_tags[tm.tag] = tm
        for tm in self.types:
            self.expand(tm)
        for tm in self.types:
            for vm in tm.versions.values():
                self.resolve_version(vm)
                self.layout(vm)
        for tm in self.types:
            self.check_group(tm)
            self.check_casts(tm)
        self.count()

    # ------------------------------------------------------------------ enums
    def check_enums(self):
        for en in self.enums:
            if not en.entries:
                err(en.where, '%s has no entries' % en.name)
            if en.kind == 'enum':
                seen = {}
                for k, e in enumerate(en.entries):
                    v = e['value']
                    if not -2**31 <= v < 2**31 - 1:
                        err(e['where'], 'enum value out of range (0x7fffffff ends a table)')
                    if v in seen:
                        err(e['where'], 'value %d repeats in %s' % (v, en.name))
                    seen[v] = e
                    if e['count']:
                        if k != len(en.entries) - 1:
                            err(e['where'], 'the count entry is the last entry')
                        if k and v != en.entries[k - 1]['value'] + 1:
                            err(e['where'], 'the count entry is one above the entry before it')
                        if e['identifier'] is not None:
                            err(e['where'], 'a count entry has no identifier')
                    elif en.ids != (e['identifier'] is not None):
                        err(e['where'], 'identifiers on every entry of a type with ids, on none otherwise')
            else:
                last = -1
                for e in en.entries:
                    b = e['bit']
                    if not 0 <= b <= 31:
                        err(e['where'], 'bit position %d outside 0 to 31' % b)
                    if b <= last:
                        err(e['where'], 'flags stand in ascending bit order without repeats')
                    last = b
                    if en.ids != (e['identifier'] is not None):
                        err(e['where'], 'identifiers on every flag of a type with ids, on none otherwise')

    # ------------------------------------------------------------------ versions
    def expand(self, tm):
        t = tm.src

        def new_attr(a):
            return VAttr(a, self.resolve(a, tm))

        cur = VersionModel(tm, t.version, t.name, t.where)
        cur.attrs = [new_attr(a) for a in t.attrs]
        cur.flags = t.typeflags
        tm.versions[t.version] = cur
        expect = t.version - 1
        flags = t.typeflags
        for v in t.older:
            if v.number != expect:
                err(v.where, 'version %d expected here (older versions newest first, one unbroken run)' % expect)
            expect -= 1
            src = v.like if v.like is not None else v.number + 1
            if src not in tm.versions or src <= v.number:
                err(v.where, 'version %d is derived from a newer version of %s' % (v.number, tm.name))
            base = tm.versions[src]
            vm = VersionModel(tm, v.number, v.named or '%s%d' % (tm.name, v.number), v.where)
            if v.whole:
                if v.edits:
                    err(v.where, 'a whole version has no edits')
                vm.attrs = [new_attr(a) for a in v.attrs]
            else:
                vm.attrs = derive(base.attrs, v.edits, new_attr)
            if v.typeflags is not None:
                flags = v.typeflags
            vm.flags = flags
            for where, desc, ordn, c in v.constraints:
                hits = [a for a in vm.attrs if a.name == desc]
                if not hits:
                    err(where, 'version %d of %s has no attribute "%s"' % (v.number, tm.name, desc))
                if ordn is not None:
                    if ordn > len(hits):
                        err(where, 'version %d of %s has %d attributes "%s", not #%d' % (v.number, tm.name, len(hits), desc, ordn))
                    hits = [hits[ordn - 1]]
                for a in hits:
                    if c is None:
                        a.constraint = None
                    else:
                        cur_ = Cursor(c.t, c.where)
                        cur_.i = c.i
                        parsed = parse_constraint(cur_, a.domain)
                        cur_.end()
                        a.constraint = self.resolve_constraint(a.src, parsed, tm)
            tm.versions[v.number] = vm
        # casts
        for where, frm, step in t.casts:
            tm.casts.setdefault(frm, []).append((where, step))
            tm.cast_where.setdefault(frm, where)
        for vm in tm.versions.values():
            if vm.name in self.version_by_name:
                err(vm.where, 'type name %s used twice' % vm.name)
            self.version_by_name[vm.name] = vm
        if t.typeflags and not t.older and False:
            pass

    # ------------------------------------------------------------------ constraints
    def resolve(self, a, tm):
        if a.domain == 'BLOCK' and not a.shared:
            if a.constraint is not None:
                err(a.where, 'a block with an inline heading takes no further constraint')
            return ResolvedConstraint('TYPE_BLOCK', {'min': a.min, 'max': a.max}, a.where)
        if a.domain == 'ARRAY':
            if a.constraint is not None:
                err(a.where, 'an array takes no further constraint')
            return ResolvedConstraint('TYPE_ARRAY', {}, a.where)
        if a.constraint is None:
            return None
        return self.resolve_constraint(a, a.constraint, tm)

    def resolve_constraint(self, a, c, tm):
        d = a.domain
        f = c.form
        w = c.where
        v = c.values
        if f == 'irange':
            for k in ('def', 'min', 'max'):
                pass
            if d in INT_LIMITS:
                lo, hi = INT_LIMITS[d]
                for k in ('def', 'min', 'max'):
                    if not lo <= v[k] <= hi:
                        err(w, '%s value %d does not fit %s' % (k, v[k], d))
                kind = 'TYPE_INT'
            elif d in UINT_LIMITS:
                for k in ('def', 'min', 'max'):
                    if not 0 <= v[k] <= UINT_LIMITS[d]:
                        err(w, '%s value %d does not fit %s' % (k, v[k], d))
                kind = 'TYPE_UINT'
            else:
                err(w, 'an integer range does not fit %s' % d)
            if not (v['min'] <= v['def'] <= v['max']):
                err(w, 'min <= def <= max does not hold')
            return ResolvedConstraint(kind, dict(v), w)
        if f == 'sentinel':
            if d not in UINT_LIMITS:
                err(w, 'sentinels are unsigned')
            s = SENTINEL_VALUE
            return ResolvedConstraint('TYPE_UINT', {'def': s, 'min': s, 'max': s, 'sentinel': True}, w)
        if f in ('frange', 'fmul'):
            if d not in ('FLOAT', 'DOUBLE') or (f == 'fmul' and d != 'FLOAT'):
                err(w, 'a float constraint does not fit %s' % d)
            vals = {k: x[0] for k, x in v.items()}
            texts = {k: x[1] for k, x in v.items()}
            if not (vals['min'] <= vals['max'] and vals['def'] <= vals['max'] and vals['min'] <= vals['def']):
                err(w, 'min <= def <= max does not hold (compared in double precision)')
            if f == 'fmul':
                if vals['mul'] == 0:
                    err(w, 'multiplier cannot be zero')
                return ResolvedConstraint('TYPE_FLOAT_MULTIPLIER', vals, w)
            return ResolvedConstraint('TYPE_FLOAT', vals, w)
        if f == 'color':
            if d != 'COLOR':
                err(w, 'a colour does not fit %s' % d)
            for k in 'rgba':
                if not 0 <= v[k] <= 255:
                    err(w, 'colour components are 0 to 255')
            return ResolvedConstraint('TYPE_COLOR', dict(v), w)
        if f == 'vector':
            if d not in VECTOR_COMPONENTS:
                err(w, 'a vector constraint does not fit %s' % d)
            comps = v['comps']
            want = VECTOR_COMPONENTS[d]
            if set(comps) != set(want):
                err(w, '%s takes the components %s' % (d, want))
            is_float = d.startswith('VECTOR')
            out = {}
            for c_ in 'xyzw':
                if c_ in comps:
                    (dv, dt), (lo, lt), (hi, ht) = comps[c_]
                    if is_float:
                        vals = (f32(dv), f32(lo), f32(hi))
                    else:
                        vals = []
                        for x, tx in ((dv, dt), (lo, lt), (hi, ht)):
                            if not re.fullmatch(r'[-+]?\d+', tx):
                                err(w, 'integer vector components are integers')
                            vals.append(int(tx))
                        if d.startswith('SHORT'):
                            for x in vals:
                                if not -32768 <= x <= 32767:
                                    err(w, 'SHORT components are within -32768 to 32767')
                        vals = tuple(vals)
                    if not (vals[1] <= vals[2] and vals[1] <= vals[0] <= vals[2]):
                        err(w, 'component %s: min <= def <= max does not hold' % c_)
                    out[c_] = vals
                else:
                    out[c_] = (0, 0, 0)
            return ResolvedConstraint('TYPE_VECTOR_FLOAT' if is_float else 'TYPE_VECTOR_INT', out, w)
        if f == 'enum':
            en = self.enum_of(a, 'enum')
            hits = [e for e in en.entries if e['value'] == v['def']]
            if not hits:
                err(w, 'Default is not a possible Enum Value of %s' % en.name)
            if v['label'] is not None and hits[0]['label'] != v['label']:
                err(w, 'the label of %d in %s is "%s"' % (v['def'], en.name, hits[0]['label']))
            return ResolvedConstraint('TYPE_ENUM', {'def': v['def']}, w)
        if f == 'flags':
            en = self.enum_of(a, 'flags')
            union = 0
            for e in en.entries:
                union |= 1 << e['bit']
            if v['def'] & ~union:
                err(w, 'Default contains Bits which do not have a Flag associated with them')
            if v['labels'] is not None:
                want = [e['label'] for e in en.entries if v['def'] & (1 << e['bit'])]
                if want != v['labels']:
                    err(w, 'the labels of 0x%x in %s are %s' % (v['def'], en.name, want))
            return ResolvedConstraint('TYPE_FLAGS', {'def': v['def']}, w)
        if f == 'string':
            if d != 'STRING':
                err(w, 'a string constraint does not fit %s' % d)
            if v['max'] < 0:
                err(w, 'max_length must be Zero or larger')
            if v['max'] and len(v['def'].encode('utf-8')) >= v['max']:
                err(w, 'Default string is larger than max_length')
            if v['flags'] & 8 and v['max'] > 260:
                err(w, 'a path is at most 260 bytes')
            return ResolvedConstraint('TYPE_STRING', dict(v), w)
        if f == 'blob':
            if d != 'BLOB':
                err(w, 'a blob constraint does not fit %s' % d)
            if not 0 <= v['max'] <= BLOB_LIMIT:
                err(w, 'max_size must be in range 0 - 1024 * 1024 * 1024')
            return ResolvedConstraint('TYPE_BLOB', dict(v), w)
        if f == 'prefix':
            if d != 'BLOCK' or a.elem != TRANSLATE_CONSTANT or not a.shared:
                err(w, 'a text-id prefix belongs to a shared block of %s' % TRANSLATE_CONSTANT)
            return ResolvedConstraint('TYPE_TRANSLATE_CONSTANT', dict(v), w)
        if f == 'curve':
            if d != 'BLOCK' or a.elem != CURVE or not a.shared:
                err(w, 'curve ranges belong to a shared block of %s' % CURVE)
            vals = {k: f32(x[0]) for k, x in v.items()}
            if not (vals['x_min'] < vals['x_max'] and vals['y_min'] < vals['y_max']):
                err(w, 'a curve range is empty')
            for k in ('first', 'last'):
                if vals[k] != 0 and not vals['y_min'] <= vals[k] <= vals['y_max']:
                    err(w, '%s default y is outside the y range' % k)
            return ResolvedConstraint('TYPE_CURVE', vals, w)
        if f == 'comment':
            if d != 'COMMENT':
                err(w, 'a comment constraint belongs to a comment')
            if len(v['links']) > 6:
                err(w, 'at most six links')
            return ResolvedConstraint('TYPE_COMMENT', dict(v), w)
        err(w, 'constraint form %s does not fit %s' % (f, d))

    def enum_of(self, a, kind):
        en = self.enum_by_name.get(a.enum)
        if en is None:
            err(a.where, 'unknown %s type %s' % (kind, a.enum))
        if en.kind != kind:
            err(a.where, '%s is not a %s type' % (a.enum, kind))
        return en

    # ------------------------------------------------------------------ per version checks and layout
    def resolve_version(self, vm):
        seen = set()
        for a in vm.attrs:
            s = a.src
            if a.is_comment() or a.domain == 'PADDING':
                pass
            else:
                if a.name in seen:
                    err(a.where, 'description "%s" is used twice in %s' % (a.name, vm.name))
                seen.add(a.name)
            if a.domain in ('ENUM', 'FLAGS'):
                self.enum_of(s, 'enum' if a.domain == 'ENUM' else 'flags')
            elif a.domain == 'BLOCK':
                target = self.version_by_name.get(s.elem)
                if target is None:
                    err(a.where, 'unknown block element type %s' % s.elem)
                a.elem_ref = target
                if not (0 <= s.min <= s.max and s.max >= 1):
                    err(a.where, 'block counts: 0 <= min <= max, max >= 1')
                if s.shared and (s.min, s.max) != (1, 1):
                    err(a.where, 'a shared block heading holds exactly one element (1..1)')
            elif a.domain == 'REFERENCE':
                for g in s.groups:
                    if g not in self.group_tags:
                        err(a.where, 'no group "%s"' % g)
                if s.flag not in (0, 1):
                    err(a.where, 'a reference flag is 0 or 1')
            elif a.domain == 'ARRAY':
                if s.elem_domain not in DOMAINS[:20]:
                    err(a.where, 'array elements are of a domain from CHAR to QUATERNION')
                if not DOMAIN_LAYOUT[s.elem_domain][2]:
                    err(a.where, 'Array contents must be compatible with KK_TYPE_COMPACT')
                if s.count < 1:
                    err(a.where, 'an array holds at least one element')
            elif a.domain == 'PADDING':
                if s.bytes < 1:
                    err(a.where, 'a padding run holds at least one byte')

    def where_in(self, vm, a):
        """Where an attribute of a version is reported: the statement that put it into an older
        version, else that version's line (naming the attribute's own line)."""
        if vm.is_current or (a.where.file == vm.where.file and a.where.line > vm.where.line):
            return a.where, ''
        return vm.where, ' (line %d)' % a.where.line

    def layout(self, vm):
        off = 0
        maxalign = 1
        last = None
        for a in vm.attrs:
            s = a.src
            if a.is_comment():
                continue
            if a.domain == 'ARRAY':
                es, ea, _ = DOMAIN_LAYOUT[s.elem_domain]
                size, align = es * s.count, ea
            elif a.domain == 'PADDING':
                size, align = s.bytes, 1
            else:
                size, align, _ = DOMAIN_LAYOUT[a.domain]
            if off % align:
                where, note = self.where_in(vm, a)
                err(where, '%s: attribute "%s"%s at offset %d is not aligned to %d; add PADDING %d before it'
                    % (vm.name, a.name, note, off, align, align - off % align))
            a.offset = off
            a.size = size
            a.align = align
            off += size
            maxalign = max(maxalign, align)
            last = a
        if off == 0:
            err(vm.where, '%s holds no data' % vm.name)
        if off % maxalign:
            err(self.where_in(vm, last)[0], '%s: size %d is not a multiple of %d; add PADDING %d at the end'
                % (vm.name, off, maxalign, maxalign - off % maxalign))
        vm.size = off
        vm.align = maxalign

    # ------------------------------------------------------------------ groups and casts
    def check_group(self, tm):
        g = tm.src.group
        if g is None:
            return
        sub, flags, where = g
        if sub is not None and sub != '':
            if sub != sub.lower() or '\\' in sub or not sub.endswith('.' + tm.tag):
                err(where, 'Invalid group substitute path "%s": lower case, "/" separators, ending in ".%s"' % (sub, tm.tag))
        if flags & 0x10 and not sub:
            err(where, 'an empty-substitute group has a substitute path')
        if flags & ~0x17:
            err(where, 'group flags are 0x1, 0x2, 0x4 and 0x10')

    def check_casts(self, tm):
        lo, hi = tm.oldest(), tm.version
        names = set()
        for frm, steps in tm.casts.items():
            if not lo <= frm < hi:
                err(steps[0][0], 'no cast from version %d of %s (versions %d to %d)' % (frm, tm.name, lo, hi))
            older = tm.versions[frm]
            newer = tm.versions[frm + 1]
            renames = set()
            for where, step in steps:
                if step[0] == 'skip':
                    if not step[1] or not any(a.name == step[1] for a in older.attrs):
                        err(where, 'KK_CAST_SKIP("%s"): Can not find attribute in %s' % (step[1], older.name))
                elif step[0] == 'rename':
                    if not step[1] or not step[2]:
                        err(where, 'KK_CAST_INFO_RENAME argument can not be empty')
                    if not any(a.name == step[1] for a in older.attrs):
                        err(where, 'KK_CAST_INFO_RENAME: Can not find attribute "%s" in %s' % (step[1], older.name))
                    if not any(a.name == step[2] for a in newer.attrs):
                        err(where, 'KK_CAST_INFO_RENAME: Can not find attribute "%s" in %s' % (step[2], newer.name))
                    if step[1] in renames:
                        err(where, 'two renames of "%s"' % step[1])
                    renames.add(step[1])

    # ------------------------------------------------------------------ counts
    def count(self):
        c = self.counts
        c['types'] = len(self.types)
        c['versions'] = sum(len(t.versions) for t in self.types)
        kinds = collections.Counter()
        data = comments = shared = inline = refs = arrays = none_data = 0
        arr = collections.Counter()
        refgroups = set()
        refheads = set()
        refflags = collections.Counter()
        shared_elems = set()
        maxent = 0
        vflags = collections.Counter()
        for t in self.types:
            for vm in t.versions.values():
                maxent = max(maxent, len(vm.attrs))
                vflags[vm.flags] += 1
                for a in vm.attrs:
                    k = a.constraint.kind if a.constraint else 'TYPE_NONE'
                    kinds[k] += 1
                    if a.is_comment():
                        comments += 1
                        continue
                    data += 1
                    if k == 'TYPE_NONE':
                        none_data += 1
                    s = a.src
                    if a.domain == 'BLOCK':
                        if s.shared:
                            shared += 1
                            shared_elems.add(s.elem)
                        else:
                            inline += 1
                    elif a.domain == 'REFERENCE':
                        refs += 1
                        refgroups.update(s.groups)
                        refheads.add((tuple(s.groups), s.flag))
                        refflags[s.flag] += 1
                    elif a.domain == 'ARRAY':
                        arrays += 1
                        arr[s.elem_domain] += 1
        c['data attributes'] = data
        c['comments'] = comments
        c['largest table'] = maxent + 1
        c['groups'] = len(self.group_tags)
        gf = collections.Counter(t.src.group[1] for t in self.types if t.src.group)
        for f in sorted(gf):
            c['groups with flags 0x%x' % f] = gf[f]
        c['groups with empty substitute path'] = sum(1 for t in self.types if t.src.group and t.src.group[0] == 'data/substitute/empty.%s' % t.tag)
        c['groups with own substitute path'] = sum(1 for t in self.types if t.src.group and t.src.group[0] and t.src.group[0] != 'data/substitute/empty.%s' % t.tag)
        for f in sorted(vflags):
            c['versions with type flags 0x%x' % f] = vflags[f]
        c['shared block headings'] = shared
        c['shared block element types'] = len(shared_elems)
        c['inline block headings'] = inline
        c['references'] = refs
        c['reference flag 1'] = refflags[1]
        c['reference flag 0'] = refflags[0]
        c['reference headings'] = len(refheads)
        c['referenced groups'] = len(refgroups)
        c['arrays'] = arrays
        for dname in DOMAINS:
            if arr[dname]:
                c['arrays of %s' % dname] = arr[dname]
        c['enum types'] = sum(1 for e in self.enums if e.kind == 'enum')
        c['flag types'] = sum(1 for e in self.enums if e.kind == 'flags')
        c['enum and flag entries'] = sum(len(e.entries) for e in self.enums)
        named = set()
        for t in self.types:
            for vm in t.versions.values():
                for a in vm.attrs:
                    if a.domain in ('ENUM', 'FLAGS'):
                        named.add(a.src.enum)
        c['enum and flag types named by attributes'] = len(named)
        c['casts'] = sum(len(t.versions) - 1 for t in self.types)
        steps = collections.Counter()
        routines = set()
        with_steps = 0
        for t in self.types:
            for frm, st in t.casts.items():
                with_steps += 1
                for where, s in st:
                    steps[s[0]] += 1
                    if s[0] == 'function':
                        routines.add(s[2])
        c['casts with steps'] = with_steps
        c['skip steps'] = steps['skip']
        c['rename steps'] = steps['rename']
        c['function steps'] = steps['function']
        c['conversion routines'] = len(routines)
        for k in KINDS:
            c['constraints %s' % k] = kinds[k]
        c['data attributes without constraint'] = none_data
        c['describe callbacks'] = sum(1 for t in self.types if t.src.describe)


def check_expected(schema, path):
    """Compares the counts with the expected figures (lines 'name: number')."""
    problems = []
    with open(path, encoding='utf-8') as f:
        for lineno, line in enumerate(f, 1):
            line = line.split('#', 1)[0].strip()
            if not line:
                continue
            key, _, val = line.rpartition(':')
            key = key.strip()
            want = int(val)
            got = schema.counts.get(key)
            if got is None:
                problems.append('%s:%d: unknown count "%s"' % (path, lineno, key))
            elif got != want:
                problems.append('%s:%d: %s is %d, expected %d' % (path, lineno, key, got, want))
    return problems
