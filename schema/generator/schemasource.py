"""Reads schema source files into statements (one statement a line).

The grammar is described in schema/README.md. Every parse error names the file and line.
"""
import re
import struct

DOMAINS = ['CHAR', 'SHORT', 'INT', 'FLOAT', 'DOUBLE', 'UINT8', 'UINT16', 'UINT32', 'UINT64',
           'COLOR', 'VECTOR2', 'VECTOR3', 'VECTOR4', 'SHORT2', 'SHORT4', 'INT2', 'INT4',
           'FLOAT6', 'MATRIX4', 'QUATERNION', 'ENUM', 'FLAGS', 'STRING', 'BLOB', 'BLOCK',
           'ARRAY', 'REFERENCE', 'COMMENT', 'PADDING', 'NET_ADDRESS']
DOMAIN_INDEX = {d: i for i, d in enumerate(DOMAINS)}


class SchemaError(Exception):
    def __init__(self, where, msg):
        Exception.__init__(self, '%s: %s' % (where, msg))
        self.where = where
        self.msg = msg


class Where:
    __slots__ = ('file', 'line')

    def __init__(self, file, line):
        self.file = file
        self.line = line

    def __str__(self):
        return '%s:%d' % (self.file, self.line)


# ------------------------------------------------------------------------------------------- lexer

TOKEN = re.compile(r'''
    (?P<ws>[ \t]+)
  | (?P<str>"(?:[^"\\]|\\.)*")
  | (?P<num>[-+]?(?:0x[0-9a-fA-F]+|(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?d?)(?![A-Za-z_0-9]|\.(?!\.)))
  | (?P<name>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<range>\.\.)
  | (?P<ord>\#\d+)
  | (?P<punct>[\[\],:=();])
''', re.VERBOSE)

ESCAPES = {'n': '\n', 't': '\t', '"': '"', '\\': '\\'}


class Tok:
    __slots__ = ('kind', 'text', 'value')

    def __init__(self, kind, text, value):
        self.kind = kind
        self.text = text
        self.value = value

    def __repr__(self):
        return '%s(%r)' % (self.kind, self.text)


def unquote(text, where):
    out = []
    i = 1
    while i < len(text) - 1:
        c = text[i]
        if c == '\\':
            e = text[i + 1]
            if e not in ESCAPES:
                raise SchemaError(where, 'unknown escape \\%s' % e)
            out.append(ESCAPES[e])
            i += 2
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def quote(text):
    """The source form of a text (used by tools that write schema source)."""
    return '"' + text.replace('\\', '\\\\').replace('"', '\\"').replace('\n', '\\n').replace('\t', '\\t') + '"'


def tokenize(line, where):
    toks = []
    i = 0
    n = len(line)
    while i < n:
        if line[i] == '#' and not (i + 1 < n and line[i + 1].isdigit() and toks and toks[-1].kind == 'str'):
            break
        m = TOKEN.match(line, i)
        if not m:
            raise SchemaError(where, 'cannot read %r' % line[i:i + 20])
        i = m.end()
        k = m.lastgroup
        t = m.group(k)
        if k == 'ws':
            continue
        if k == 'str':
            toks.append(Tok('str', t, unquote(t, where)))
        elif k == 'ord':
            toks.append(Tok('ord', t, int(t[1:])))
        else:
            toks.append(Tok(k, t, t))
    return toks


# ----------------------------------------------------------------------------------------- numbers

def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]


def significant_digits(text):
    t = text.lstrip('+-')
    t = re.split('[eE]', t)[0]
    digits = t.replace('.', '').lstrip('0')
    return len(digits) if digits else 1


def parse_real(text, where):
    """A constraint value: up to nine significant digits is the nearest single widened to double,
    a 'd' suffix the nearest double, more digits the nearest double."""
    if text.lower().startswith(('0x', '-0x', '+0x')):
        return float(int(text, 16))
    if text.endswith('d'):
        return float(text[:-1])
    try:
        v = float(text)
    except ValueError:
        raise SchemaError(where, 'not a number: %s' % text)
    if significant_digits(text) <= 9:
        return f32(v)
    return v


def parse_int(text, where):
    try:
        return int(text, 0) if text.lower().lstrip('+-').startswith('0x') else int(text)
    except ValueError:
        raise SchemaError(where, 'not an integer: %s' % text)


# ------------------------------------------------------------------------------------------ parser

class Cursor:
    def __init__(self, toks, where):
        self.t = toks
        self.i = 0
        self.where = where

    def peek(self, k=0):
        j = self.i + k
        return self.t[j] if j < len(self.t) else None

    def at_end(self):
        return self.i >= len(self.t)

    def fail(self, msg):
        raise SchemaError(self.where, msg)

    def next(self):
        if self.at_end():
            self.fail('statement ends too early')
        tok = self.t[self.i]
        self.i += 1
        return tok

    def word(self, *allowed):
        tok = self.next()
        if tok.kind != 'name' or (allowed and tok.text not in allowed):
            self.fail('expected %s, found %r' % (' or '.join(allowed) if allowed else 'a name', tok.text))
        return tok.text

    def is_word(self, w):
        tok = self.peek()
        return tok is not None and tok.kind == 'name' and tok.text == w

    def accept_word(self, w):
        if self.is_word(w):
            self.i += 1
            return True
        return False

    def punct(self, p):
        tok = self.next()
        if tok.kind not in ('punct', 'range') or tok.text != p:
            self.fail('expected %r, found %r' % (p, tok.text))

    def accept_punct(self, p):
        tok = self.peek()
        if tok is not None and tok.kind in ('punct', 'range') and tok.text == p:
            self.i += 1
            return True
        return False

    def string(self):
        tok = self.next()
        if tok.kind != 'str':
            self.fail('expected a quoted text, found %r' % tok.text)
        return tok.value

    def is_string(self):
        tok = self.peek()
        return tok is not None and tok.kind == 'str'

    def integer(self):
        tok = self.next()
        if tok.kind != 'num':
            self.fail('expected a number, found %r' % tok.text)
        return parse_int(tok.text, self.where)

    def real(self):
        tok = self.next()
        if tok.kind != 'num':
            self.fail('expected a number, found %r' % tok.text)
        return parse_real(tok.text, self.where), tok.text

    def ordinal(self):
        tok = self.peek()
        if tok is not None and tok.kind == 'ord':
            self.i += 1
            if tok.value < 1:
                self.fail('ordinals start at #1')
            return tok.value
        return None

    def end(self):
        if not self.at_end():
            self.fail('unexpected %r' % self.peek().text)


class Attr:
    """One attribute line as written (before version expansion)."""

    def __init__(self, where):
        self.where = where
        self.domain = None
        self.name = None  # description (comment text for comments)
        self.enum = None
        self.elem = None
        self.min = self.max = None
        self.shared = False
        self.groups = None
        self.flag = 0
        self.count = None
        self.elem_domain = None
        self.bytes = None
        self.field = None
        self.constraint = None  # Constraint or None

    def copy(self):
        a = Attr(self.where)
        a.__dict__.update(self.__dict__)
        return a

    def is_comment(self):
        return self.domain == 'COMMENT'


class Constraint:
    """A written constraint; its kind is settled once the domain is known."""

    def __init__(self, where, form, values):
        self.where = where
        self.form = form      # the syntactic form: 'range', 'color', 'vector', 'enum', 'flags', ...
        self.values = values  # dict
        self.kind = None      # set by the model


def parse_vector_constraint(cur):
    comps = {}
    while True:
        letters = cur.word()
        if not re.fullmatch(r'[xyzw]+', letters):
            cur.fail('expected vector components (x, y, z, w), found %r' % letters)
        d, dt = cur.real()
        cur.punct('[')
        lo, lt = cur.real()
        cur.punct(',')
        hi, ht = cur.real()
        cur.punct(']')
        for c in letters:
            if c in comps:
                cur.fail('component %s given twice' % c)
            comps[c] = ((d, dt), (lo, lt), (hi, ht))
        if not cur.accept_punct(';'):
            break
    return comps


STRING_FLAG_WORDS = {'multiline': 1, 'lower': 2, 'upper': 4, 'path': 8}


def parse_constraint(cur, domain):
    """After '='."""
    where = cur.where
    if domain == 'COMMENT':
        cur.word('code')
        code = cur.integer()
        links = []
        if cur.accept_word('links'):
            while True:
                links.append(cur.string())
                if not cur.accept_punct(','):
                    break
        return Constraint(where, 'comment', {'code': code, 'links': links})
    if domain in ('CHAR', 'SHORT', 'INT', 'UINT8', 'UINT16', 'UINT32', 'UINT64'):
        if cur.accept_word('sentinel'):
            return Constraint(where, 'sentinel', {})
        d = cur.integer()
        cur.punct('[')
        lo = cur.integer()
        cur.punct(',')
        hi = cur.integer()
        cur.punct(']')
        return Constraint(where, 'irange', {'def': d, 'min': lo, 'max': hi})
    if domain in ('FLOAT', 'DOUBLE'):
        d = cur.real()
        cur.punct('[')
        lo = cur.real()
        cur.punct(',')
        hi = cur.real()
        cur.punct(']')
        vals = {'def': d, 'min': lo, 'max': hi}
        if cur.accept_word('mul'):
            vals['mul'] = cur.real()
            return Constraint(where, 'fmul', vals)
        return Constraint(where, 'frange', vals)
    if domain == 'COLOR':
        vals = []
        for k in range(4):
            if k:
                cur.punct(',')
            vals.append(cur.integer())
        return Constraint(where, 'color', {'r': vals[0], 'g': vals[1], 'b': vals[2], 'a': vals[3]})
    if domain in ('VECTOR2', 'VECTOR3', 'VECTOR4', 'SHORT2', 'SHORT4', 'INT2', 'INT4'):
        return Constraint(where, 'vector', {'comps': parse_vector_constraint(cur)})
    if domain == 'ENUM':
        v = cur.integer()
        label = cur.string() if cur.is_string() else None
        return Constraint(where, 'enum', {'def': v, 'label': label})
    if domain == 'FLAGS':
        v = cur.integer()
        labels = None
        if cur.accept_punct('('):
            labels = []
            while True:
                labels.append(cur.string())
                if not cur.accept_punct(','):
                    break
            cur.punct(')')
        return Constraint(where, 'flags', {'def': v, 'labels': labels})
    if domain == 'STRING':
        d = cur.string()
        cur.word('max')
        mx = cur.integer()
        flags = 0
        while not cur.at_end():
            w = cur.word(*STRING_FLAG_WORDS)
            flags |= STRING_FLAG_WORDS[w]
        return Constraint(where, 'string', {'def': d, 'max': mx, 'flags': flags})
    if domain == 'BLOB':
        cur.word('max')
        return Constraint(where, 'blob', {'max': cur.integer()})
    if domain == 'BLOCK':
        if cur.accept_word('prefix'):
            p = cur.string()
            flags = 0
            while not cur.at_end():
                w = cur.word('multiline', 'lower', 'upper')
                flags |= STRING_FLAG_WORDS[w]
            return Constraint(where, 'prefix', {'prefix': p, 'flags': flags})
        vals = {}
        for axis in ('x', 'y'):
            cur.word(axis)
            cur.punct('[')
            vals[axis + '_min'] = cur.real()
            cur.punct(',')
            vals[axis + '_max'] = cur.real()
            cur.punct(']')
        cur.word('first')
        vals['first'] = cur.real()
        cur.word('last')
        vals['last'] = cur.real()
        vals['aspect'] = (0.0, '0')
        if cur.accept_word('aspect'):
            vals['aspect'] = cur.real()
        return Constraint(where, 'curve', vals)
    cur.fail('%s attributes take no constraint' % domain)


def parse_attr(cur):
    """<DOMAIN> "<description>" [detail] [field <id>] [= constraint]"""
    a = Attr(cur.where)
    dom = cur.word()
    if dom not in DOMAIN_INDEX:
        cur.fail('unknown domain %r' % dom)
    a.domain = dom
    if dom == 'PADDING':
        a.bytes = cur.integer()
        a.name = cur.string() if cur.is_string() else 'padding %d bytes' % a.bytes
    else:
        a.name = cur.string()
        if dom in ('ENUM', 'FLAGS'):
            a.enum = cur.word()
        elif dom == 'BLOCK':
            a.elem = cur.word()
            a.min = cur.integer()
            cur.punct('..')
            a.max = cur.integer()
            a.shared = cur.accept_word('shared')
        elif dom == 'REFERENCE':
            cur.word('to')
            a.groups = []
            while cur.is_string():
                a.groups.append(cur.string())
            if not a.groups:
                cur.fail('a reference names at least one group')
            if cur.accept_word('flag'):
                a.flag = cur.integer()
        elif dom == 'ARRAY':
            a.count = cur.integer()
            cur.word('x')
            a.elem_domain = cur.word()
            if a.elem_domain not in DOMAIN_INDEX:
                cur.fail('unknown domain %r' % a.elem_domain)
    if cur.accept_word('field'):
        if dom == 'COMMENT':
            cur.fail('comments have no field')
        a.field = cur.word()
    if cur.accept_punct('='):
        a.constraint = parse_constraint(cur, dom)
    cur.end()
    return a


class Version:
    """An older version's statements."""

    def __init__(self, where, number):
        self.where = where
        self.number = number
        self.named = None
        self.like = None
        self.whole = False
        self.attrs = []       # for whole
        self.edits = []       # (op, where, ...)
        self.constraints = []  # (where, description, ordinal, Constraint or None)
        self.typeflags = None


class Type:
    def __init__(self, where, name, tag, version):
        self.where = where
        self.name = name
        self.tag = tag
        self.version = version
        self.external = False
        self.group = None  # (substitute or None, flags, where)
        self.typeflags = 0
        self.describe = None
        self.attrs = []
        self.older = []
        self.casts = []  # (where, from, step)
        self.file = where.file


class Enum:
    def __init__(self, where, kind, name):
        self.where = where
        self.kind = kind  # 'enum' or 'flags'
        self.name = name
        self.ids = False
        self.typeflags = 0
        self.entries = []  # dicts
        self.file = where.file


def parse_file(path, display):
    """Returns the list of top-level items (Type, Enum) in file order."""
    items = []
    cur_type = None
    cur_version = None
    cur_enum = None
    with open(path, encoding='utf-8') as f:
        for lineno, raw in enumerate(f, 1):
            where = Where(display, lineno)
            line = raw.rstrip('\n')
            toks = tokenize(line, where)
            if not toks:
                continue
            cur = Cursor(toks, where)
            head = toks[0]
            kw = head.text if head.kind == 'name' else None
            if cur_enum is None and kw is None:
                cur.fail('a statement begins with a word')
            if cur_enum is not None:
                if kw == 'end':
                    cur.next()
                    cur.end()
                    items.append(cur_enum)
                    cur_enum = None
                    continue
                e = {'where': where}
                if cur_enum.kind == 'flags':
                    cur.word('bit')
                    e['bit'] = cur.integer()
                else:
                    e['value'] = cur.integer()
                e['label'] = cur.string()
                e['identifier'] = cur.string() if cur.is_string() else None
                e['count'] = False
                e['flags'] = 0
                while not cur.at_end():
                    w = cur.word('count', 'entryflags')
                    if w == 'count':
                        if cur_enum.kind == 'flags':
                            cur.fail('flag tables have no count entry')
                        e['count'] = True
                    else:
                        e['flags'] = cur.integer()
                cur_enum.entries.append(e)
                continue
            if cur_type is None:
                cur.next()
                if kw in ('enum', 'flags'):
                    en = Enum(where, kw, cur.word())
                    while not cur.at_end():
                        w = cur.word('ids', 'typeflags')
                        if w == 'ids':
                            en.ids = True
                        else:
                            en.typeflags = cur.integer()
                    cur_enum = en
                    continue
                if kw == 'type':
                    name = cur.word()
                    tag = cur.string()
                    ver = cur.integer()
                    t = Type(where, name, tag, ver)
                    if cur.accept_word('external'):
                        t.external = True
                    cur.end()
                    cur_type = t
                    cur_version = None
                    continue
                cur.fail('expected type, enum or flags, found %r' % kw)
            # inside a type
            t = cur_type
            if kw == 'end':
                cur.next()
                cur.end()
                items.append(t)
                cur_type = None
                continue
            if kw == 'cast':
                cur.next()
                frm = cur.integer()
                w = cur.word('skip', 'rename', 'function')
                if w == 'skip':
                    step = ('skip', cur.string())
                elif w == 'rename':
                    step = ('rename', cur.string(), cur.string())
                else:
                    fname = cur.word()
                    via = fname
                    pending = False
                    while not cur.at_end():
                        o = cur.word('via', 'pending')
                        if o == 'via':
                            via = cur.word()
                        else:
                            pending = True
                    step = ('function', fname, via, pending)
                cur.end()
                t.casts.append((where, frm, step))
                continue
            if kw == 'version':
                cur.next()
                v = Version(where, cur.integer())
                while not cur.at_end():
                    w = cur.word('named', 'like', 'whole')
                    if w == 'named':
                        v.named = cur.word()
                    elif w == 'like':
                        v.like = cur.integer()
                    else:
                        v.whole = True
                t.older.append(v)
                cur_version = v
                continue
            if cur_version is None:
                if kw == 'group':
                    cur.next()
                    if t.group is not None:
                        cur.fail('group given twice')
                    if cur.is_string():
                        sub = cur.string()
                    else:
                        w = cur.word('none', 'empty')
                        sub = None if w == 'none' else 'data/substitute/empty.%s' % t.tag
                    t.group = (sub, cur.integer(), where)
                    cur.end()
                    continue
                if kw == 'typeflags':
                    cur.next()
                    t.typeflags = cur.integer()
                    cur.end()
                    continue
                if kw == 'describe':
                    cur.next()
                    t.describe = cur.word()
                    cur.end()
                    continue
                t.attrs.append(parse_attr(cur))
                continue
            v = cur_version
            if v.whole and kw not in ('constraint', 'typeflags'):
                v.attrs.append(parse_attr(cur))
                continue
            cur.next()
            if kw == 'drop':
                if cur.accept_word('comment'):
                    text = cur.string()
                    v.edits.append(('dropcomment', where, text, cur.ordinal() or 1))
                else:
                    name = cur.string()
                    v.edits.append(('drop', where, name, cur.ordinal() or 1))
                cur.end()
            elif kw == 'insert':
                if cur.accept_word('first'):
                    ref = None
                else:
                    cur.word('after')
                    name = cur.string()
                    ref = (name, cur.ordinal() or 1)
                cur.punct(':')
                v.edits.append(('insert', where, ref, parse_attr(cur)))
            elif kw == 'replace':
                name = cur.string()
                ref = (name, cur.ordinal() or 1)
                cur.punct(':')
                v.edits.append(('replace', where, ref, parse_attr(cur)))
            elif kw == 'constraint':
                desc = cur.string()
                o = cur.ordinal()
                if cur.accept_word('none'):
                    v.constraints.append((where, desc, o, None))
                    cur.end()
                else:
                    cur.punct('=')
                    # the domain is known only after expansion: keep the tokens
                    v.constraints.append((where, desc, o, cur))
            elif kw == 'typeflags':
                v.typeflags = cur.integer()
                cur.end()
            else:
                cur.fail('unknown statement %r in a version' % kw)
    if cur_type is not None or cur_enum is not None:
        raise SchemaError(Where(display, lineno), 'missing end')
    return items
