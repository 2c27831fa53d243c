#!/usr/bin/python3
# check-try-timeouts.py FILE...: fails when a QTRY_*_WITH_TIMEOUT's time-out
# is an expression that the macro can split. Qt pastes the argument unbraced
# into "timeout < 350 ? timeout / 7 + 1 : 50", so "held ? 120000 : 600000"
# becomes one wait of 120 s before the condition is looked at again. Any
# operator below "<" at the top level is refused; a name, a number, a call or
# a parenthesised expression is fine.
import re, sys

MACRO = re.compile(r"\bQTRY_\w*WITH_TIMEOUT\s*\(")
SPLITTING = re.compile(r"[?=&|^<>!]")


def literal_end(text, i):
    """The index of the quote that ends the literal opened at i."""
    quote, i = text[i], i + 1
    while i < len(text) and text[i] != quote:
        i += 2 if text[i] == "\\" else 1
    return i


def arguments(text, start):
    """The top-level arguments of the call whose "(" is at start, and its end."""
    args, depth, i, begin = [], 0, start, start + 1
    while i < len(text):
        c = text[i]
        if c in "\"'":
            i = literal_end(text, i)
        elif text.startswith("//", i):
            i = text.find("\n", i)
            if i < 0:
                break
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append(text[begin:i])
                return args, i
        elif c == "," and depth == 1:
            args.append(text[begin:i])
            begin = i + 1
        i += 1
    return args, len(text)


def top_level(expr):
    """expr with every bracketed part and literal removed."""
    out, depth, i = [], 0, 0
    while i < len(expr):
        c = expr[i]
        if c in "\"'":
            i = literal_end(expr, i)
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif depth == 0:
            out.append(c)
        i += 1
    return "".join(out).replace("->", ".")


bad = []
for path in sys.argv[1:]:
    text = open(path, encoding="utf-8").read()
    for m in MACRO.finditer(text):
        args, _ = arguments(text, m.end() - 1)
        if args and SPLITTING.search(top_level(args[-1])):
            line = text.count("\n", 0, m.start()) + 1
            bad.append("%s:%d: time-out %r can be split by the macro; name it or put it in parentheses"
                       % (path, line, " ".join(args[-1].split())))
for b in bad:
    print(b)
sys.exit(1 if bad else 0)
