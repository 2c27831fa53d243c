# wait-updater.py FOLDER: waits while a program of FOLDER runs (KelmTool's
# updater, once KelmTool has ended), then prints FOLDER's version. The run
# keeps its screen and its backend up meanwhile, or the updater would lose its
# display and its server halfway: a Ctrl-C only has it say that it waits on.
# One process reads the process list: a readlink process per entry took tens
# of seconds on a busy machine.
import json, os, signal, sys, time

interrupted = False


def on_interrupt(signum, frame):
    # Printed by the loop: a print in the handler could land inside another.
    global interrupted
    interrupted = True


signal.signal(signal.SIGINT, on_interrupt)
folder = sys.argv[1]
real = os.path.realpath(folder) + "/"


def updaters():
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink("/proc/%s/exe" % pid).startswith(real):
                found.append(pid)
        except OSError:
            pass
    return found


said = False
while running := updaters():
    if not said:
        print("KelmTool has ended; waiting for its updater (process %s) to end: once it has installed the update it"
              " shows \"Cập nhật thành công!\" and ends when OK is pressed there" % ", ".join(running), flush=True)
        said = True
    if interrupted:
        print("Ctrl-C: the run keeps waiting, as stopping the screen and the backend now would break the update;"
              " the updater ends on its own once its box is answered with OK", flush=True)
        interrupted = False
    time.sleep(0.2)
print("program folder %s: version %s" % (folder, json.load(open(folder + "/manifest.json"))["fullVersion"]))
