# run-program.py STOP_FILE PROGRAM [ARGS...]: runs PROGRAM for the
# development run and writes how it ended (its exit status, or 128 + the
# signal that ended it) to descriptor 3 as one line, once it has ended.
#
# The run reads that line from a pipe: a pipe's end cannot be lost, as a
# child's status can be in bash across a trap, and a read of it ends when
# this process does, whatever happens to it. Every Ctrl-C or hang-up this
# process gets is passed on to the program; one that comes before the
# program is started keeps it from starting, and so does STOP_FILE, which the
# run writes before it passes a signal on: a signal that came while this
# process still ignored it (as it starts) is not lost.
import os, signal, subprocess, sys

stop_file, program = sys.argv[1], sys.argv[2:]
child = None
pending = []


def on_signal(signum, frame):
    if child is None:
        pending.append(signum)
    else:
        child.send_signal(signum)


for signum in (signal.SIGINT, signal.SIGHUP):
    signal.signal(signum, on_signal)
try:
    with open(stop_file) as f:
        pending.append(signal.Signals["SIG" + f.read().strip()])
except (OSError, KeyError):
    pass
if pending:
    code = 128 + pending[0]
else:
    # The program gets the signals' defaults: a handler does not pass an
    # exec, and one that came while it was being started is passed on below.
    child = subprocess.Popen(program)
    while pending:
        child.send_signal(pending.pop(0))
    code = child.wait()
    if code < 0:
        code = 128 - code
try:
    os.write(3, b"%d\n" % code)
except OSError:
    pass  # the run is gone
