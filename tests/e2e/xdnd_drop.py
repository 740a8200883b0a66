#!/usr/bin/python3
"""Drops a file on the X display as a file manager does: an XDND drag of text/uri-list released at
a point. Wine's X11 driver turns the drop into WM_DROPFILES for the window under that point when the
window accepts dropped files.   Usage: xdnd_drop.py FILE X Y
Exit status: 0 the target took the drop, 2 it refused it, 3 it did not answer in time."""
import os
import sys
import time
import urllib.parse

from Xlib import X, display
from Xlib.protocol import event

XDND_VERSION = 5


def find_target(d, x, y):
    """The innermost window with XdndAware on the path from the root to the point. In Wine's
    virtual desktop that is the program's own window. A drop given to the desktop window is
    accepted too, but the file list then reaches the program unreadable (it was made in the
    desktop's process)."""
    root = d.screen().root
    aware = d.intern_atom("XdndAware")
    window, target = root, None
    while True:
        child = window.translate_coords(root, x, y).child
        if not child:
            return target
        if child.get_full_property(aware, X.AnyPropertyType) is not None:
            target = child
        window = child


def send(d, target, name, data):
    message = event.ClientMessage(window=target, client_type=d.intern_atom(name),
                                  data=(32, (data + [0] * 5)[:5]))
    target.send_event(message, event_mask=0)
    d.flush()


def answer_selection(d, request, uri_list, uri_type):
    prop = request.property or request.target
    if request.target == uri_type:
        request.requestor.change_property(prop, uri_type, 8, uri_list)
    else:
        prop = X.NONE
    reply = event.SelectionNotify(time=request.time, requestor=request.requestor,
                                  selection=request.selection, target=request.target,
                                  property=prop)
    request.requestor.send_event(reply)
    d.flush()


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    path, x, y = os.path.abspath(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    uri_list = ("file://" + urllib.parse.quote(path) + "\r\n").encode()

    d = display.Display()
    root = d.screen().root
    source = root.create_window(-10, -10, 1, 1, 0, X.CopyFromParent)
    uri_type = d.intern_atom("text/uri-list")
    source.set_selection_owner(d.intern_atom("XdndSelection"), X.CurrentTime)
    target = find_target(d, x, y)
    if target is None:
        sys.exit("no window takes drops at %d,%d" % (x, y))

    send(d, target, "XdndEnter", [source.id, XDND_VERSION << 24, uri_type])
    send(d, target, "XdndPosition",
         [source.id, 0, (x << 16) | y, X.CurrentTime, d.intern_atom("XdndActionCopy")])
    status = d.intern_atom("XdndStatus")
    finished = d.intern_atom("XdndFinished")
    dropped = False
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if not d.pending_events():
            time.sleep(0.01)
            continue
        e = d.next_event()
        if e.type == X.SelectionRequest:
            answer_selection(d, e, uri_list, uri_type)
        elif e.type == X.ClientMessage and e.client_type == status and not dropped:
            if not e.data[1][1] & 1:
                send(d, target, "XdndLeave", [source.id])
                print("the target refused the drop", file=sys.stderr)
                sys.exit(2)
            send(d, target, "XdndDrop", [source.id, 0, X.CurrentTime])
            dropped = True
        elif e.type == X.ClientMessage and e.client_type == finished:
            sys.exit(0)
    print("the target did not finish the drop", file=sys.stderr)
    sys.exit(3)


main()
