#!/usr/bin/env bash
# The mail benchmark against a loopback Dovecot (ratio to Python's imaplib) and a long fuzz run of the
# IMAP response parser.
set -euo pipefail
build_dir=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
cmake --build "$build_dir" --target nivora_mail_bench nivora_imap_fuzz
"$build_dir/tests/mail/nivora_imap_fuzz" 2000000
"$build_dir/tests/mail/nivora_mail_bench" "${NIVORA_BENCH_DIR:-/tmp/nivora-mail-bench}" "$here/imaplib_reference.py" "${NIVORA_MAIL_BENCH_ROUNDS:-20}"
