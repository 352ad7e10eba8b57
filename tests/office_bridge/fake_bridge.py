#!/usr/bin/python3
# A scripted stand-in for the office bridge program: it speaks the same line protocol and misbehaves on
# request (by operation name), so the core's framing, time limits and recovery can be driven exactly.
import json
import os
import sys
import time

log_path = None
answer_ping = True
args = sys.argv[1:]
for index, item in enumerate(args):
    if item == "--log":
        log_path = args[index + 1]
    elif item == "--silent-ping":
        answer_ping = False


def log(line):
    if log_path:
        with open(log_path, "a", encoding="utf-8") as handle:
            handle.write(line + "\n")


def send(message):
    if isinstance(message, str):
        sys.stdout.write(message + "\n")
    else:
        sys.stdout.write(json.dumps(message, ensure_ascii=False) + "\n")
    sys.stdout.flush()


for raw in sys.stdin:
    line = raw.rstrip("\n")
    if not line.strip():
        continue
    log(line)
    try:
        request = json.loads(line)
    except ValueError:
        send({"id": None, "ok": False, "error": "Запрос моста не разобран как JSON"})
        continue
    rid, op, arguments = request.get("id"), request.get("op"), request.get("args") or {}
    if op == "ping":
        if answer_ping:
            send({"id": rid, "ok": True, "data": {"pong": True, "pid": os.getpid()}, "ms": 0})
    elif op in ("echo", "word.read", "word.edit"):
        marker = arguments.get("die_once")
        if marker and not os.path.exists(marker):
            open(marker, "w").close()
            os._exit(3)  # dies in the middle of the call, the request read, nothing answered
        send({"id": rid, "ok": True, "data": {"echo": arguments, "pid": os.getpid()}, "ms": 1})
    elif op == "noise_first":
        send("это не JSON")
        send({"id": rid + 100, "ok": True, "data": "late reply of another request"})
        send({"id": None, "ok": False, "error": "Запрос моста не разобран как JSON"})
        send({"ok": True, "data": "no id"})
        send({"id": rid, "ok": True, "data": "matched"})
    elif op == "foreign_only":
        send({"id": rid + 1, "ok": True, "data": "wrong"})
        send({"id": -1, "ok": True, "data": "negative"})
    elif op == "fail":
        reply = {"id": rid, "ok": arguments.get("ok", False)}
        for key in ("error", "hresult", "code"):
            if key in arguments:
                reply[key] = arguments[key]
        send(reply)
    elif op == "no_data":
        send({"id": rid, "ok": True})
    elif op == "mute_pings":
        answer_ping = False
        send({"id": rid, "ok": True, "data": None})
    elif op == "orphan":
        # Leaves a process in its group whose parent is gone, as a LibreOffice whose launcher was killed.
        if os.fork() == 0:
            if os.fork() == 0:
                time.sleep(3600)
            os._exit(0)
        os.wait()
        send({"id": rid, "ok": True, "data": None})
    elif op == "hang":
        time.sleep(3600)
    elif op == "save_and_hang":
        # As the bridge's store_copy: the hidden folder beside the output (named by the core when it gives
        # a name), then a LibreOffice that never finishes the export.
        folder = os.path.dirname(os.path.abspath(arguments["output"]))
        os.mkdir(os.path.join(folder, arguments.get("staging_name") or ".nivora-save-" + os.urandom(8).hex()))
        time.sleep(3600)
    elif op == "exit":
        os._exit(0)
    else:
        send({"id": rid, "ok": False, "error": "Операция моста «%s» неизвестна" % op, "hresult": "0x00000000"})
