#!/usr/bin/python3
"""A stand-in web browser for a program's "open in the browser" (name it in
BROWSER): it visits each address it is given as a browser would, with a GET
under its own user agent, so the page's server sees the visit."""
import sys
import urllib.request

for url in sys.argv[1:]:
    request = urllib.request.Request(url, headers={"User-Agent": "KelmStandinBrowser/1"})
    try:
        urllib.request.urlopen(request, timeout=30).read()
    except Exception as e:  # a browser shows its error page; this one says so
        print("stand-in browser: %s: %s" % (url, e), file=sys.stderr)
