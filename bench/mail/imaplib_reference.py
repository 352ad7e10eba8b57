# The reference exchange for the mail benchmark: the same IMAP commands the engine sends for a search
# page of the newest 50 and for reading one whole message, done with Python's imaplib.
# usage: imaplib_reference.py HOST PORT USER PASSWORD CA_FILE BIG_UID
# It logs in and selects the inbox, prints "ready", then answers each line of its input: "search" or
# "read" runs that exchange once and prints "wall_ms cpu_ms"; "quit" (or the end of the input) logs out.
# The benchmark drives it round by round, between its own calls, so that both sides meet the same load.
# The read only fetches the message: it neither parses the MIME nor builds a reply.
import imaplib
import ssl
import sys
import time

host, port, user, password, ca, big_uid = sys.argv[1:7]
context = ssl.create_default_context(cafile=ca)
client = imaplib.IMAP4_SSL(host, int(port), ssl_context=context)
client.login(user, password)
client.select("INBOX")
HEADER_ITEMS = ("(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS "
                "(SUBJECT FROM TO CC DATE MESSAGE-ID IN-REPLY-TO REFERENCES)])")


def search():
    _, data = client.uid("SEARCH", None, "ALL")
    uids = sorted((int(u) for u in data[0].split()), reverse=True)[:50]
    uid_set = ",".join(str(u) for u in uids)
    client.uid("FETCH", uid_set, HEADER_ITEMS)
    client.uid("FETCH", uid_set, "(UID BODY.PEEK[1]<0.1024>)")


def read():
    _, data = client.uid("FETCH", big_uid, "(UID BODY.PEEK[])")
    assert data and data[0] and len(data[0][1]) > 5_000_000


STEPS = {"search": search, "read": read}
print("ready", flush=True)
for line in sys.stdin:
    command = line.strip()
    if command not in STEPS:
        break
    start = time.perf_counter()
    cpu_start = time.process_time()
    STEPS[command]()
    wall = time.perf_counter() - start
    cpu = time.process_time() - cpu_start
    print(f"{wall * 1000:.3f} {cpu * 1000:.3f}", flush=True)
client.logout()
