# wait-updater.py FOLDER: waits while a program of FOLDER runs (KelmTool's
# updater, once KelmTool has ended), then prints FOLDER's version. The run
# keeps its screen and its backend up meanwhile, or the updater would lose its
# display and its server halfway: a Ctrl-C or a hang-up only has it say that
# it waits on. Each line about the updater says what it will do, read from the
# arguments KelmTool started it with; only the folder's "updater" gets such a
# line, as a copy of KelmTool on its way to start it runs the same folder's
# program for a moment (and may become the updater under the same process id).
# After a hang-up the terminal may be gone: a line that cannot be written is
# dropped, and the wait goes on. One process reads the process list: a
# readlink process per entry took tens of seconds on a busy machine.
import json, os, signal, sys, time

received = []


def on_signal(signum, frame):
    # Printed by the loop: a print in the handler could land inside another.
    received.append(signum)


for signum in (signal.SIGINT, signal.SIGHUP):
    signal.signal(signum, on_signal)
folder = sys.argv[1]
real = os.path.realpath(folder) + "/"


def say(text):
    # Unbuffered: a buffered line that failed would be tried again, and fail,
    # at the interpreter's exit.
    data = (text + "\n").encode()
    try:
        while data:
            data = data[os.write(1, data):]
    except OSError:
        pass


# Each process running a program of the folder, with that program's path in it.
def programs():
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            exe = os.readlink("/proc/%s/exe" % pid)
        except OSError:
            continue
        # An update may have replaced the file the process runs.
        if exe.endswith(" (deleted)"):
            exe = exe[: -len(" (deleted)")]
        if exe.startswith(real):
            found[pid] = exe[len(real):]
    return found


def plan(pid):
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            args = f.read().split(b"\0")[1:]
    except OSError:
        args = []
    if b"--prefetch-only" in args:
        return "only downloads the update, installs nothing and stops on its own now that KelmTool has ended"
    if b"--proactive" in args:
        return ("installs the update chosen with \"Cập nhật\" in the menu, then shows \"Cập nhật thành công!\""
                " (or why it could not) and ends when OK is pressed there")
    return "installs the update accepted on closing KelmTool, without a box, and ends on its own"


plans = {}
names = {signal.SIGINT: "Ctrl-C", signal.SIGHUP: "hang-up"}
while running := programs():
    updaters = [pid for pid, program in running.items() if program == "updater"]
    for pid in updaters:
        if pid not in plans:
            plans[pid] = plan(pid)
            say("KelmTool has ended; waiting for its updater (process %s) to end: it %s" % (pid, plans[pid]))
    while received:
        name = names[received.pop(0)]
        if updaters:
            say("%s: the run keeps waiting, as stopping the screen and the backend now would take them from the"
                " updater; %s" % (name, "; ".join("process %s %s" % (p, plans[p]) for p in updaters)))
        else:
            say("%s: the run keeps waiting for the program folder's %s to end" % (
                name, ", ".join("%s (process %s)" % (running[p], p) for p in running)))
    time.sleep(0.2)
# Ignored to the end: as it ends, Python sets a signal it handled back to its
# default, and a Ctrl-C or hang-up then would end this process, and with it
# the run, with that signal's status in place of KelmTool's.
for signum in (signal.SIGINT, signal.SIGHUP):
    signal.signal(signum, signal.SIG_IGN)
say("program folder %s: version %s" % (folder, json.load(open(folder + "/manifest.json"))["fullVersion"]))
