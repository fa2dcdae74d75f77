"""Random Python-regex patterns and texts for comparing vesk_retrieval._pyre with re.

Shared by tests/test_pyre.py; the alphabet leans on the characters where engines disagree:
Unicode white space and digits, case pairs with several partners, and characters beyond the BMP.
"""
import random
import re
import warnings

TEXT_CHARS = list("abcABx01_ .-\n{}") + [
    "\u017f", "\u212a", "k", "s", "S", "\u00df", "\u1e9e", "\u0130", "i", "I", "\u0131",
    "\u03c3", "\u03c2", "\u03a3", "\u00b2", "\u0663", "\u00a0", "\u2028", "\x1c", "\x1f",
    "\u00e9", "\u00c9", "\u00b5", "\u03bc", "\U00010400", "\U00010428", "\ud800", "\u3000",
]
LITERALS = ["a", "b", "A", "x", "0", "_", " ", r"\n", r"\.", "-", "\u017f", "\u212a", "k", "s",
            "S", "\u00df", "\u1e9e", "\u0130", "\u0131", "i", "\u03c3", "\u03a3", "\u03c2",
            "\u00b2", "\u0663", r"\u00a0", r"\u2028", r"\x1c", "\u00e9", "\u00b5",
            r"\U00010400", r"\U00010428", r"\{", "}", "{", "x{,2}", "{1,x}", r"\ud800"]
CLASSES = ["[abc]", "[^a-c]", r"[\s\d]", "[a-zA-Z]", r"[^\w\s]", "[\u017fk]", "[A-Z]", "[a-z]",
           r"[\W_]", "[\u03c3-\u03c9]", r"[\x00-\x7f]", r"[^\n]", "[\u0130i]",
           r"[\U00010400-\U0001044f]", "[-a]", "[]a]", r"[\]]", r"[\U00010400a]", "[^\u00df]",
           r"[\d\D]", "[S-k]", r"[\u0100-\U00010500]", "[^K]", r"[\b]", "[.]", "[^]x]"]
SINGLES = [r"\s", r"\S", r"\w", r"\W", r"\d", r"\D", "."]
ANCHORS = [r"\b", r"\B", "^", "$", r"\A", r"\Z"]
QUANTS = ["*", "+", "?", "{2}", "{2,}", "*?", "+?", "??", "{1,2}?", "{0}", "{,}", "{1,3}", "{,2}",
          "*+", "++", "?+", "{1,3}+"]
FLAG_SETS = [0, re.I, re.M, re.S, re.A, re.I | re.S, re.I | re.A, re.M | re.S, re.X, re.I | re.M]


class Gen:
    def __init__(self, rnd):
        self.r = rnd
        self.groups = 0
        self.names = []

    def atom(self, depth, fixed=False):
        r = self.r
        k = r.random()
        if fixed or depth <= 0:
            k = k * 0.55
        if k < 0.25:
            return r.choice(LITERALS)
        if k < 0.38:
            return r.choice(CLASSES)
        if k < 0.50:
            return r.choice(SINGLES)
        if k < 0.55:
            return r.choice(ANCHORS)
        if k < 0.62 and self.groups:
            if r.random() < 0.5 or not self.names:
                return "\\%d" % r.randint(1, self.groups)
            return "(?P=%s)" % r.choice(self.names)
        if k < 0.72:
            self.groups += 1
            body = self.expr(depth - 1)
            if r.random() < 0.3:
                name = "g%d" % self.groups
                self.names.append(name)
                return "(?P<%s>%s)" % (name, body)
            return "(%s)" % body
        if k < 0.78:
            return "(?:%s)" % self.expr(depth - 1)
        if k < 0.84:
            return r.choice(["(?=%s)", "(?!%s)"]) % self.expr(depth - 1)
        if k < 0.89:
            body = "".join(self.atom(0, fixed=True) for _ in range(r.randint(1, 2)))
            return r.choice(["(?<=%s)", "(?<!%s)"]) % body
        if k < 0.92:
            return "(?>%s)" % self.expr(depth - 1)
        if k < 0.95 and self.groups:
            return "(?(%d)%s|%s)" % (r.randint(1, self.groups), self.expr(depth - 1), self.expr(depth - 1))
        return "(?%s:%s)" % (r.choice(["i", "-i", "s", "m", "a", "x", "i-s", "u"]), self.expr(depth - 1))

    def piece(self, depth):
        a = self.atom(depth)
        if self.r.random() < 0.3:
            a += self.r.choice(QUANTS)
        return a

    def expr(self, depth):
        alts = []
        for _ in range(self.r.choice([1, 1, 1, 2, 3])):
            alts.append("".join(self.piece(depth) for _ in range(self.r.randint(0, 3))))
        return "|".join(alts)


def pattern(rnd):
    g = Gen(rnd)
    p = g.expr(3)
    if rnd.random() < 0.1:
        p = rnd.choice(["(?i)", "(?m)", "(?s)", "(?x)", "(?a)"]) + p
    return p


LONGEST = 10


def subject(rnd, pat=""):
    chars = TEXT_CHARS + [c for c in pat if c not in "\\()[]{}?*+|^$"]
    return "".join(rnd.choice(chars) for _ in range(rnd.randint(0, LONGEST)))


def spans(m):
    if m is None:
        return None
    return tuple(m.span(g) for g in range(m.re.groups + 1)), m.lastindex


def py_compile(p, flags):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return re.compile(p, flags)


def _has_group(sub):
    from re import _constants as c
    for op, av in sub.data:
        if op is c.SUBPATTERN and av[0] is not None:
            return True
        for child in _children(op, av):
            if _has_group(child):
                return True
    return False


def _children(op, av):
    from re import _constants as c
    if op is c.BRANCH:
        return list(av[1])
    if op is c.SUBPATTERN:
        return [av[-1]]
    if op in (c.MAX_REPEAT, c.MIN_REPEAT, c.POSSESSIVE_REPEAT):
        return [av[2]]
    if op in (c.ASSERT, c.ASSERT_NOT):
        return [av[1]]
    if op is c.ATOMIC_GROUP:
        return [av]
    if op is c.GROUPREF_EXISTS:
        return [x for x in av[1:] if x is not None]
    return []


def known_deviation(pattern, flags):
    """Why the engine is allowed to differ from re on this pattern, or None.

    Two shapes where re and the engine differ (see the regex section of docs/ARCHITECTURE.md):
    a possessive repeat of a group, where Python 3.13.0 itself reports impossible spans, and a
    repeat of a capturing body that can match empty with a required iteration or a bounded
    optional part longer than one, where re tries one iteration more after an empty one than
    PCRE2 does and so may keep other captures.
    """
    from re import _constants as c, _parser
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            tree = _parser.parse(pattern, flags)
    except Exception:
        return None
    stack = [tree]
    while stack:
        sub = stack.pop()
        for op, av in sub.data:
            if op in (c.MAX_REPEAT, c.MIN_REPEAT, c.POSSESSIVE_REPEAT):
                lo, hi, body = av
                simple = len(body.data) == 1 and body.data[0][0] in (
                    c.LITERAL, c.NOT_LITERAL, c.ANY, c.IN)
                if op is c.POSSESSIVE_REPEAT and not simple:
                    return "possessive repeat of a group"
                if (body.getwidth()[0] == 0 and _has_group(body)
                        and (lo >= 1 or (hi != c.MAXREPEAT and hi - lo >= 2))):
                    return "empty iteration of a repeated group"
            stack.extend(_children(op, av))
    return None
