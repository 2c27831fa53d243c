# run-program.py STOP_FILE CRASH_DIR PROGRAM [ARGS...]: runs PROGRAM for the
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
#
# An end nobody asked for (not 0, nor the status of a signal passed on) is
# said on standard error, after the program's own last lines there: a crash
# with its signal and the program's crash report in CRASH_DIR, else the
# status.
import glob, os, signal, subprocess, sys

stop_file, crash_dir, program = sys.argv[1], sys.argv[2], sys.argv[3:]
child = None
pending = []
passed = set()


def on_signal(signum, frame):
    if child is None:
        pending.append(signum)
    else:
        passed.add(signum)
        child.send_signal(signum)


def say(text):
    try:
        os.write(2, (text + "\n").encode())
    except OSError:
        pass  # no one left to read it


def crashed(signum, pid):
    try:
        name = "%s, %s" % (signal.Signals(signum).name, signal.strsignal(signum))
    except ValueError:
        name = "signal %d" % signum
    # The report's name ends with the process id, which the program keeps
    # from this process's start.
    reports = glob.glob(os.path.join(glob.escape(crash_dir), "app-*-%d.txt" % pid))
    if reports:
        where = "its crash report: " + max(reports, key=os.path.getmtime)
    else:
        where = "it left no crash report in " + crash_dir
    say("KelmTool crashed (%s); %s" % (name, where))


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
        on_signal(pending.pop(0), None)
    raw = child.wait()
    code = 128 - raw if raw < 0 else raw
    if code != 0 and code - 128 not in passed:
        if raw < 0:
            crashed(-raw, child.pid)
        else:
            say("KelmTool ended with status %d" % code)
try:
    os.write(3, b"%d\n" % code)
except OSError:
    pass  # the run is gone
