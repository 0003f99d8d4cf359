"""Writes the C++ of the catalogue.

Files (all in the output folder):
  kschema/kkschema.h      one struct per version, and the declarations other code uses: tag constants
                          (<Name>_tag), type headings (<Name>_type), groups (<Name>_group), enum and
                          flag descriptors (<Enum>_info), conversion functions, describe callbacks
  kkschema_private.h      what the generated units share among themselves
  kkschema_shared.cpp     shared block headings, reference headings, component tables, array elements
  kkschema_unit<N>.cpp    attribute tables, type headings, groups, casts and enum tables of a run of types,
                          with the compile-time checks of every struct's size and offsets
  kkschema_register.cpp   the ordered registration before main
  kkschema_pending.cpp    the conversion functions not written yet: each ends the run with a fatal error
"""
import os
import re
import struct

from schemasource import DOMAINS, SchemaError, Where
from schemamodel import DOMAIN_LAYOUT

CPP_KEYWORDS = set('''alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t
char16_t char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export extern false
float for friend goto if inline int long mutable namespace new noexcept not not_eq nullptr operator or
or_eq private protected public register reinterpret_cast requires return short signed sizeof static
static_assert static_cast struct switch template this thread_local throw true try typedef typeid typename
union unsigned using virtual void volatile wchar_t while xor xor_eq
NULL EOF errno assert offsetof stdin stdout stderr'''.split())

SCALAR = {
    'CHAR': 'int8_t', 'SHORT': 'int16_t', 'INT': 'int32_t', 'FLOAT': 'float', 'DOUBLE': 'double',
    'UINT8': 'uint8_t', 'UINT16': 'uint16_t', 'UINT32': 'uint32_t', 'UINT64': 'uint64_t',
    'COLOR': '::kkColor', 'VECTOR2': '::kkVector2', 'VECTOR3': '::kkVector3', 'VECTOR4': '::kkVector4',
    'SHORT2': '::kkShort2', 'SHORT4': '::kkShort4', 'INT2': '::kkInt2', 'INT4': '::kkInt4',
    'FLOAT6': '::kkFloat6', 'MATRIX4': '::kkMatrix4', 'QUATERNION': '::kkQuaternion',
    'ENUM': 'int32_t', 'FLAGS': 'uint32_t', 'STRING': '::kkString', 'BLOB': '::kkBlob',
    'BLOCK': '::kkBlock', 'REFERENCE': '::kkReference', 'NET_ADDRESS': '::kkNetAddress',
}
# Arrays of CHAR are text buffers.
ARRAY_ELEMENT = dict(SCALAR, CHAR='char')

COMPOUND = ['COLOR', 'VECTOR2', 'VECTOR3', 'VECTOR4', 'SHORT2', 'SHORT4', 'INT2', 'INT4', 'FLOAT6',
            'MATRIX4', 'QUATERNION']
COMPONENTS = {
    'COLOR': [('b', 'UINT8', 0), ('g', 'UINT8', 1), ('r', 'UINT8', 2), ('a', 'UINT8', 3)],
    'VECTOR2': [('x', 'FLOAT', 0), ('y', 'FLOAT', 4)],
    'VECTOR3': [('x', 'FLOAT', 0), ('y', 'FLOAT', 4), ('z', 'FLOAT', 8)],
    'VECTOR4': [('x', 'FLOAT', 0), ('y', 'FLOAT', 4), ('z', 'FLOAT', 8), ('w', 'FLOAT', 12)],
    'SHORT2': [('x', 'SHORT', 0), ('y', 'SHORT', 2)],
    'SHORT4': [('x', 'SHORT', 0), ('y', 'SHORT', 2), ('z', 'SHORT', 4), ('w', 'SHORT', 6)],
    'INT2': [('x', 'INT', 0), ('y', 'INT', 4)],
    'INT4': [('x', 'INT', 0), ('y', 'INT', 4), ('z', 'INT', 8), ('w', 'INT', 12)],
    'FLOAT6': [('center', 'VECTOR3', 0), ('extent', 'VECTOR3', 12)],
    'MATRIX4': [('a0', 'VECTOR4', 0), ('a1', 'VECTOR4', 16), ('a2', 'VECTOR4', 32), ('a3', 'VECTOR4', 48)],
    'QUATERNION': [('x', 'FLOAT', 0), ('y', 'FLOAT', 4), ('z', 'FLOAT', 8), ('w', 'FLOAT', 12)],
}


def components_symbol(domain):
    return 'kkDomainComponents' + domain.title().replace('_', '')


# ----------------------------------------------------------------------------------- field names

def field_name(desc):
    """The field-name rule of schema/README.md (steps 1 to 4)."""
    words = re.findall(r'[A-Za-z0-9]+', desc)
    if not words:
        return 'attr'
    w0 = words[0]
    if not any(c.islower() for c in w0):
        w0 = w0.lower()
    else:
        w0 = w0[0].lower() + w0[1:]
    name = w0 + ''.join(w[0].upper() + w[1:] for w in words[1:])
    if name[0].isdigit():
        name = '_' + name
    if name in CPP_KEYWORDS:
        name += '_'
    return name


def assign_fields(vm):
    """Step 5 of the rule: a name taken already gets _2, _3, ... in table order."""
    used = set()
    for a in vm.attrs:
        if a.is_comment():
            continue
        base = a.src.field or field_name(a.name)
        name = base
        k = 2
        while name in used:
            name = '%s_%d' % (base, k)
            k += 1
        used.add(name)
        a.field = name


# ----------------------------------------------------------------------------------- literals

def cstr(text):
    out = ['"']
    for b in text.encode('utf-8'):
        c = chr(b)
        if c == '"' or c == '\\':
            out.append('\\' + c)
        elif 32 <= b < 127 and c != '?':
            out.append(c)
        else:
            out.append('\\%03o' % b)
    out.append('"')
    return ''.join(out)


def dlit(x):
    """A double, exactly."""
    if x == 0:
        return '-0.0' if str(x).startswith('-') else '0.0'
    return float(x).hex()


def flit(x):
    """A float, exactly (the value is a single-precision number)."""
    if struct.unpack('<f', struct.pack('<f', x))[0] != x:
        raise ValueError('not a single: %r' % x)
    if x == 0:
        return '0.0f'
    return float(x).hex() + 'f'


def ilit(x):
    if x == -2**63:
        return '(-9223372036854775807LL - 1)'
    if x < 0:
        return '%dLL' % x
    return '%dLL' % x if x < 2**63 else '%dULL' % x


def ulit(x):
    return '%dULL' % x


# ----------------------------------------------------------------------------------- emitter

class Emitter:
    def __init__(self, schema, out_dir, units):
        self.s = schema
        self.out = out_dir
        self.units = max(1, units)
        self.ref_headings = {}   # (groups, flag) -> symbol
        self.shared_headings = {}  # element version name -> symbol
        self.functions = {}      # routine -> pending?
        self.step_names = {}
        self.files = {}

    def write(self, name, text):
        path = os.path.join(self.out, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        old = None
        if os.path.exists(path):
            with open(path, encoding='utf-8') as f:
                old = f.read()
        if old != text:
            with open(path, 'w', encoding='utf-8') as f:
                f.write(text)

    def prepare(self):
        for tm in self.s.types:
            for vm in tm.versions.values():
                assign_fields(vm)
                for a in vm.attrs:
                    if a.domain == 'REFERENCE':
                        key = (tuple(a.src.groups), a.src.flag)
                        if key not in self.ref_headings:
                            self.ref_headings[key] = 'kkRefHeading%d' % len(self.ref_headings)
                    elif a.domain == 'BLOCK' and a.src.shared:
                        e = a.elem_ref.name
                        if e not in self.shared_headings:
                            self.shared_headings[e] = 'kkSharedBlockHeading_%s' % e
            for frm, steps in tm.casts.items():
                for where, st in steps:
                    if st[0] == 'function':
                        fname, via, pending = st[1], st[2], st[3]
                        if fname in self.step_names:
                            raise SchemaError(where, 'conversion function %s named twice' % fname)
                        self.step_names[fname] = via
                        prev = self.functions.get(via)
                        if prev is not None and prev != pending:
                            raise SchemaError(where, 'routine %s is pending in one step and written in another' % via)
                        self.functions[via] = pending

    # ------------------------------------------------------------------ header
    def header(self):
        L = []
        L.append('// Generated from the schema source by schema/generator: do not edit.')
        L.append('// One struct per version of every record type, in registration order, and the catalogue\'s symbols.')
        L.append('#pragma once')
        L.append('')
        L.append('#include <cstddef>')
        L.append('#include <cstdint>')
        L.append('')
        L.append('#include "kbag/kktypes.h"')
        L.append('')
        for tm in self.s.types:
            for n in sorted(tm.versions):
                vm = tm.versions[n]
                if tm.src.external and vm.is_current:
                    L.append('// %s: declared by the data library (kbag/kktypes.h)' % vm.name)
                    continue
                L.append('struct %s {  // "%s" version %d, %d bytes' % (vm.name, tm.tag, n, vm.size))
                for a in vm.attrs:
                    if a.is_comment():
                        continue
                    s = a.src
                    if a.domain == 'ARRAY':
                        L.append('    %s %s[%d];' % (ARRAY_ELEMENT[s.elem_domain], a.field, s.count))
                    elif a.domain == 'PADDING':
                        L.append('    uint8_t %s[%d];' % (a.field, s.bytes))
                    else:
                        L.append('    %s %s;' % (SCALAR[a.domain], a.field))
                L.append('};')
            L.append('')
        L.append('// Tag constants, type headings and groups (set up before main).')
        for tm in self.s.types:
            for n in sorted(tm.versions):
                vm = tm.versions[n]
                L.append('extern int32_t %s_tag;' % vm.name)
                L.append('extern kkType %s_type;' % vm.name)
            if tm.src.group is not None:
                L.append('extern kkGroup %s_group;' % tm.name)
        L.append('')
        L.append('// Enum and flag descriptors.')
        for en in self.s.enums:
            L.append('extern kkEnumInfo %s_info;' % en.name)
        L.append('')
        L.append('// The element attributes of fixed arrays, one per element domain (CHAR to QUATERNION).')
        L.append('extern const kkAttribute arrayElementAttributes[20];')
        L.append('// The component tables of the compound domains.')
        for d in COMPOUND:
            L.append('extern kkAttribute %s[];' % components_symbol(d))
        L.append('')
        L.append('// Conversion functions of the version casts.')
        for fn in sorted(self.functions):
            L.append('void %s(const void* from, void* to);' % fn)
        L.append('')
        L.append('// Describe callbacks.')
        for tm in self.s.types:
            if tm.src.describe:
                L.append('int32_t %s(const void* record, char* buffer, int32_t bufferSize);' % tm.src.describe)
        L.append('')
        self.write('kschema/kkschema.h', '\n'.join(L) + '\n')

    def private_header(self):
        L = ['// Generated: what the generated units of the catalogue share.', '#pragma once', '',
             '#include "kschema/kkschema.h"', '']
        for sym in self.shared_headings.values():
            L.append('extern kkBlockHeading %s;' % sym)
        for sym in self.ref_headings.values():
            L.append('extern kkReferenceHeading %s;' % sym)
        L.append('')
        for u in range(self.units):
            L.append('void kkSchemaRegisterUnit%d();' % u)
        L.append('')
        L.append('// Start-up steps (schema/kkschemainit.cpp).')
        L.append('void kkSchemaVersion(int32_t* tag, const char* tagText, kkType* type);')
        L.append('void kkSchemaGroup(kkGroup* group);')
        L.append('void kkSchemaCast(kkCast* cast, const int32_t* tag);')
        L.append('void kkSchemaDescribe(kkType* type, kkTypeDescribeFunc describe);')
        L.append('void kkSchemaEnum(kkEnumInfo* info, const void* (*table)(), const char* name, int32_t flags);')
        L.append('void kkSchemaCopyEnumLabels(kkEnumEntry* table);')
        L.append('void kkSchemaCopyFlagLabels(kkFlagEntry* table);')
        self.write('kkschema_private.h', '\n'.join(L) + '\n')

    # ------------------------------------------------------------------ shared unit
    def shared(self):
        L = ['// Generated: headings shared by many attributes, component tables and array element attributes.',
             '#include "kkschema_private.h"', '']
        for e, sym in self.shared_headings.items():
            L.append('kkBlockHeading %s = {&%s_type, 1, 1};' % (sym, e))
        L.append('')
        for (groups, flag), sym in self.ref_headings.items():
            L.append('static kkGroup* const %s_groups[] = {%s, nullptr};' % (sym, ', '.join('&%s_group' % self.s.group_tags[g].name for g in groups)))
            L.append('kkReferenceHeading %s = {%s_groups, %d};' % (sym, sym, flag))
        L.append('')
        L.append('const kkAttribute arrayElementAttributes[20] = {')
        for d in DOMAINS[:20]:
            L.append('    {KK_DOMAIN_%s, 0, nullptr, nullptr, kkConstraint(kkConstraint::TYPE_ARRAY_ELEMENT)},' % d)
        L.append('};')
        L.append('')
        # VECTOR3 and VECTOR4 first: FLOAT6 and MATRIX4 components point at them.
        for d in ['VECTOR3', 'VECTOR4'] + [x for x in COMPOUND if x not in ('VECTOR3', 'VECTOR4')]:
            L.append('kkAttribute %s[] = {' % components_symbol(d))
            for name, dom, off in COMPONENTS[d]:
                info = '%s' % components_symbol(dom) if dom in ('VECTOR3', 'VECTOR4') else 'nullptr'
                L.append('    {KK_DOMAIN_%s, %d, "%s", %s, kkConstraint()},' % (dom, off, name, info))
            L.append('    {KK_DOMAIN_END, 0, nullptr, nullptr, kkConstraint()},')
            L.append('};')
        self.write('kkschema_shared.cpp', '\n'.join(L) + '\n')

    # ------------------------------------------------------------------ constraints
    def constraint(self, a, vm):
        c = a.constraint
        s = a.src
        if c is None:
            return 'kkConstraint()'
        k = c.kind
        v = c.values
        if k == 'TYPE_BLOCK':
            return 'kkConstraint(kkBlockHeading{&%s_type, %d, %d})' % (a.elem_ref.name, s.min, s.max)
        if k == 'TYPE_ARRAY':
            es, ea, _ = DOMAIN_LAYOUT[s.elem_domain]
            return ('kkConstraint(kkArrayHeading{KK_DOMAIN_%s, %d, %d, %d, &arrayElementAttributes[KK_DOMAIN_%s]})'
                    % (s.elem_domain, s.count, es, ea, s.elem_domain))
        if k == 'TYPE_INT':
            return 'kkConstraint(kkConstraintInts{%s, %s, %s})' % (ilit(v['def']), ilit(v['min']), ilit(v['max']))
        if k == 'TYPE_UINT':
            return 'kkConstraint(kkConstraintUInts{%s, %s, %s})' % (ulit(v['def']), ulit(v['min']), ulit(v['max']))
        if k == 'TYPE_FLOAT':
            return 'kkConstraint(kkConstraintFloats{%s, %s, %s})' % (dlit(v['def']), dlit(v['min']), dlit(v['max']))
        if k == 'TYPE_FLOAT_MULTIPLIER':
            return 'kkConstraint(kkConstraintFloatMul{%s, %s, %s, %s})' % (dlit(v['def']), dlit(v['min']), dlit(v['max']), dlit(v['mul']))
        if k == 'TYPE_COLOR':
            return 'kkConstraint(kkConstraintColors{%d, %d, %d, %d})' % (v['a'], v['r'], v['g'], v['b'])
        if k == 'TYPE_VECTOR_FLOAT':
            vals = []
            for comp in 'xyzw':
                vals.extend(flit(x) for x in v[comp])
            return 'kkConstraint(kkConstraintVectorFloats{%s})' % ', '.join(vals)
        if k == 'TYPE_VECTOR_INT':
            vals = []
            for comp in 'xyzw':
                vals.extend(str(int(x)) for x in v[comp])
            return 'kkConstraint(kkConstraintVectorInts{%s})' % ', '.join(vals)
        if k == 'TYPE_ENUM':
            return 'kkConstraint(kkConstraintEnums{%d})' % v['def']
        if k == 'TYPE_FLAGS':
            return 'kkConstraint(kkConstraintFlags{0x%xu})' % v['def']
        if k == 'TYPE_STRING':
            return 'kkConstraint(kkConstraintStrings{%s, %d, %d})' % (cstr(v['def']), v['max'], v['flags'])
        if k == 'TYPE_TRANSLATE_CONSTANT':
            return 'kkConstraint(kkConstraintTranslateConstant{{%s}, %d, 0})' % (cstr(v['prefix']), v['flags'])
        if k == 'TYPE_BLOB':
            return 'kkConstraint(kkConstraintBlobs{%d})' % v['max']
        if k == 'TYPE_CURVE':
            return 'kkConstraint(kkConstraintCurve{%s})' % ', '.join(
                flit(v[f]) for f in ('x_min', 'x_max', 'y_min', 'y_max', 'first', 'last', 'aspect'))
        if k == 'TYPE_COMMENT':
            links = [cstr(x) for x in v['links']] + ['nullptr'] * (6 - len(v['links']))
            return 'kkConstraint(kkConstraintComment{%d, {%s}})' % (v['code'], ', '.join(links))
        raise SchemaError(a.where, 'cannot emit constraint %s' % k)

    def info(self, a):
        d = a.domain
        s = a.src
        if d in COMPOUND:
            return components_symbol(d)
        if d in ('ENUM', 'FLAGS'):
            return '&%s_info' % s.enum
        if d == 'BLOCK':
            return '&%s' % self.shared_headings[a.elem_ref.name] if s.shared else 'nullptr'
        if d == 'REFERENCE':
            return '&%s' % self.ref_headings[(tuple(s.groups), s.flag)]
        if d == 'PADDING':
            return 'KK_PADDING_INFO(%d)' % s.bytes
        return 'nullptr'

    # ------------------------------------------------------------------ units
    def split(self):
        weights = [sum(len(vm.attrs) + 4 for vm in tm.versions.values()) for tm in self.s.types]
        total = sum(weights)
        chunks = [[] for _ in range(self.units)]
        acc = 0
        for tm, w in zip(self.s.types, weights):
            u = min(self.units - 1, acc * self.units // total)
            chunks[u].append(tm)
            acc += w
        return chunks

    def enum_table(self, en, L):
        L.append('static const void* %s_table() {' % en.name)
        if en.kind == 'enum':
            L.append('    static kkEnumEntry table[] = {')
            for e in en.entries:
                flags = e['flags'] | (16 if e['count'] else 0)
                ident = cstr(e['identifier']) if e['identifier'] is not None else 'nullptr'
                L.append('        {%d, %s, %d, %s, nullptr},' % (e['value'], cstr(e['label']), flags, ident))
            L.append('        {KK_ENUM_END_VALUE, nullptr, 0, nullptr, nullptr},')
        else:
            L.append('    static kkFlagEntry table[] = {')
            for e in en.entries:
                ident = cstr(e['identifier']) if e['identifier'] is not None else 'nullptr'
                L.append('        {0x%xu, %d, %s, %s, nullptr},' % (1 << e['bit'], e['bit'], cstr(e['label']), ident))
            L.append('        {KK_FLAG_END_MASK, 0, nullptr, nullptr, nullptr},')
        L.append('    };')
        if en.ids:
            L.append('    static bool labelsCopied = false;')
            L.append('    if (!labelsCopied) {')
            L.append('        labelsCopied = true;')
            L.append('        kkSchemaCopy%sLabels(table);' % ('Enum' if en.kind == 'enum' else 'Flag'))
            L.append('    }')
        L.append('    return table;')
        L.append('}')
        L.append('kkEnumInfo %s_info;' % en.name)
        L.append('')

    def unit(self, u, types, enums_before, enums_after):
        L = ['// Generated from the schema source by schema/generator: do not edit.',
             '#include "kkschema_private.h"', '']
        reg = []
        for tm in types:
            for en in enums_before.get(tm.name, []):
                self.enum_table(en, L)
                reg.append('    kkSchemaEnum(&%s_info, %s_table, %s, %d);' % (en.name, en.name, cstr(en.name), (1 if en.ids else 0) | en.typeflags))
            L.append('// %s "%s" (%s:%d)' % (tm.name, tm.tag, tm.where.file, tm.where.line))
            for n in sorted(tm.versions):
                vm = tm.versions[n]
                L.append('int32_t %s_tag;' % vm.name)
                L.append('static kkAttribute %s_attributes[] = {' % vm.name)
                for a in vm.attrs:
                    if a.is_comment():
                        L.append('    {KK_DOMAIN_COMMENT, -1, %s, nullptr, %s},' % (cstr(a.name), self.constraint(a, vm)))
                    else:
                        L.append('    {KK_DOMAIN_%s, int32_t(offsetof(%s, %s)), %s, %s, %s},' % (
                            a.domain, vm.name, a.field, cstr(a.name), self.info(a), self.constraint(a, vm)))
                L.append('    KK_END_ATTRIBUTES(),')
                L.append('};')
                L.append('kkType %s_type = {0, %d, int32_t(sizeof(%s)), 0x%xu, %s_attributes, 0, %s};' % (
                    vm.name, n, vm.name, vm.flags, vm.name, cstr(vm.name)))
                L.append('static_assert(sizeof(%s) == %d && alignof(%s) == %d, "%s: size or alignment");' % (
                    vm.name, vm.size, vm.name, vm.align, vm.name))
                checks = ['offsetof(%s, %s) == %d' % (vm.name, a.field, a.offset) for a in vm.attrs if not a.is_comment()]
                for i in range(0, len(checks), 8):
                    L.append('static_assert(%s, "%s: offsets");' % (' && '.join(checks[i:i + 8]), vm.name))
                reg.append('    kkSchemaVersion(&%s_tag, %s, &%s_type);' % (vm.name, cstr(tm.tag), vm.name))
            if tm.src.group is not None:
                sub, flags, where = tm.src.group
                L.append('kkGroup %s_group = {&%s_type, %s, 0x%x};' % (tm.name, tm.name, cstr(sub or ''), flags))
                reg.append('    kkSchemaGroup(&%s_group);' % tm.name)
            for frm in range(tm.oldest(), tm.version):
                steps = tm.casts.get(frm, [])
                older = tm.versions[frm].name
                sym = '%s_cast%d' % (tm.name, frm)
                if steps:
                    L.append('static kkCastStep %s_steps[] = {' % sym)
                    for where, st in steps:
                        if st[0] == 'skip':
                            L.append('    kkCastStep(kkCastSkip{%s}),' % cstr(st[1]))
                        elif st[0] == 'rename':
                            L.append('    kkCastStep(kkCastRename{%s, %s}),' % (cstr(st[1]), cstr(st[2])))
                        else:
                            L.append('    kkCastStep(kkCastFunctionStep{%s, %s, kkCastFunctionInvoke}),' % (cstr(st[1]), st[2]))
                    L.append('    kkCastStep(),')
                    L.append('};')
                    L.append('static kkCast %s = {0, %d, %d, 0, 0, %s_steps};' % (sym, frm, frm + 1, sym))
                else:
                    L.append('static kkCast %s = {0, %d, %d, 0, 0, kkPlainCastSteps};' % (sym, frm, frm + 1))
                reg.append('    kkSchemaCast(&%s, &%s_tag);' % (sym, older))
            if tm.src.describe:
                reg.append('    kkSchemaDescribe(&%s_type, %s);' % (tm.name, tm.src.describe))
            L.append('')
        for en in enums_after:
            self.enum_table(en, L)
            reg.append('    kkSchemaEnum(&%s_info, %s_table, %s, %d);' % (en.name, en.name, cstr(en.name), (1 if en.ids else 0) | en.typeflags))
        # every cast without steps shares one step list holding only the end step
        head = L[:3]
        body = L[3:]
        L = head + ['static kkCastStep kkPlainCastSteps[] = {kkCastStep()};', ''] + body
        L.append('void kkSchemaRegisterUnit%d() {' % u)
        L.extend(reg)
        L.append('}')
        self.write('kkschema_unit%d.cpp' % u, '\n'.join(L) + '\n')

    def register(self):
        L = ['// Generated: registers the whole catalogue with the data library before main, in order.',
             '#include "kcore/initorder.h"',
             '#include "kkschema_private.h"', '',
             'namespace {', '',
             'struct kkSchemaRegistration {',
             '    kkSchemaRegistration() {']
        for u in range(self.units):
            L.append('        kkSchemaRegisterUnit%d();' % u)
        L += ['    }', '};', '',
              'kkSchemaRegistration sSchemaRegistration K_INIT_PRIORITY(KINIT_SCHEMA);', '',
              '}  // namespace']
        self.write('kkschema_register.cpp', '\n'.join(L) + '\n')

    def pending(self):
        L = ['// Generated: conversion functions that are not written yet. Each ends the run with a fatal',
             '// error naming itself, so that no record is converted silently.',
             '#include "kcore/kassert.h"',
             '#include "kschema/kkschema.h"', '']
        for fn, pend in sorted(self.functions.items()):
            if pend:
                L.append('void %s(const void*, void*) {' % fn)
                L.append('    K_FATAL("%s: conversion function not written yet");' % fn)
                L.append('}')
                L.append('')
        self.write('kkschema_pending.cpp', '\n'.join(L) + '\n')

    def run(self):
        self.prepare()
        self.header()
        self.private_header()
        self.shared()
        chunks = self.split()
        # each enum stands before the first type of its file that follows it
        enums_before = {}
        enums_after = []
        types_by_file = {}
        for tm in self.s.types:
            types_by_file.setdefault(tm.file, []).append(tm)
        for it_file, tms in types_by_file.items():
            pass
        pending_enums = []
        order = []
        for it in self.s.items:
            if it.__class__.__name__ == 'Enum':
                pending_enums.append(it)
            else:
                if pending_enums:
                    enums_before[it.name] = pending_enums
                    pending_enums = []
        enums_after = pending_enums
        for u, types in enumerate(chunks):
            self.unit(u, types, enums_before, enums_after if u == self.units - 1 else [])
        self.register()
        self.pending()


def emit(schema, out_dir, units):
    Emitter(schema, out_dir, units).run()
