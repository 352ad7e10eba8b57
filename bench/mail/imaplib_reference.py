# The reference exchange for the mail benchmark: the same IMAP commands the engine sends for a search
# page of the newest 50 and for reading one whole message, done with Python's imaplib.
# usage: imaplib_reference.py HOST PORT USER PASSWORD CA_FILE BIG_UID ROUNDS  -> prints "search_ms read_ms search_cpu_ms read_cpu_ms",
# each the median of the rounds (a shared machine's load spikes move a mean, hardly a median)
import imaplib
import ssl
import statistics
import sys
import time

host, port, user, password, ca, big_uid, rounds = sys.argv[1:8]
context = ssl.create_default_context(cafile=ca)
client = imaplib.IMAP4_SSL(host, int(port), ssl_context=context)
client.login(user, password)
client.select("INBOX")
HEADER_ITEMS = ("(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS "
                "(SUBJECT FROM TO CC DATE MESSAGE-ID IN-REPLY-TO REFERENCES)])")

search_times = []
read_times = []
search_cpus = []
read_cpus = []

def search():
    _, data = client.uid("SEARCH", None, "ALL")
    uids = sorted((int(u) for u in data[0].split()), reverse=True)[:50]
    uid_set = ",".join(str(u) for u in uids)
    client.uid("FETCH", uid_set, HEADER_ITEMS)
    client.uid("FETCH", uid_set, "(UID BODY.PEEK[1]<0.1024>)")


def read():
    _, data = client.uid("FETCH", big_uid, "(UID BODY.PEEK[])")
    assert data and data[0] and len(data[0][1]) > 5_000_000


# One untimed round first, as on the engine's side.
search()
read()
for _ in range(int(rounds)):
    start = time.perf_counter()
    cpu_start = time.process_time()
    search()
    search_times.append(time.perf_counter() - start)
    search_cpus.append(time.process_time() - cpu_start)
    start = time.perf_counter()
    cpu_start = time.process_time()
    read()
    read_times.append(time.perf_counter() - start)
    read_cpus.append(time.process_time() - cpu_start)
client.logout()
medians = [statistics.median(values) * 1000 for values in (search_times, read_times, search_cpus, read_cpus)]
print(" ".join(f"{value:.2f}" for value in medians))
