#!/usr/bin/env bash
# The spreadsheet tools against openpyxl (read-only mode) and LibreOffice's CSV conversion on the same workbooks.
# Every measurement runs in a fresh process; ratios above 1 mean the tools are faster.
set -euo pipefail
build_dir=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
dir=${NIVORA_BENCH_DIR:-/tmp/nivora-sheets-bench}
mkdir -p "$dir"
cmake --build "$build_dir" --target nivora_sheets_bench
bench="$build_dir/tools/sheets/nivora_sheets_bench"
py=/usr/bin/python3
for rows in 10000 100000; do
  [ -f "$dir/book-$rows.xlsx" ] || "$py" "$here/make_workbook.py" "$dir/book-$rows.xlsx" "$rows"
done
export XDG_DATA_HOME="$dir/data"
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }'; }
for rows in 10000 100000; do
  book="$dir/book-$rows.xlsx"
  size=$(du -m "$book" | cut -f1)
  read_out=$("$bench" read "$book")
  read_ms=$(echo "$read_out" | field ms); read_cpu=$(echo "$read_out" | field cpu_ms); read_mb=$(echo "$read_out" | field rss_mb)
  inspect_ms=$("$bench" inspect "$book" | field ms)
  query_ms=$("$bench" query "$book" | field ms)
  openpyxl_ms=$("$py" "$here/openpyxl_read.py" "$book")
  rm -rf "$dir/csv" "$dir/lo"
  lo_begin=$(date +%s%N)
  HOME="$dir/lo" soffice --headless --norestore -env:UserInstallation="file://$dir/lo" --convert-to csv --outdir "$dir/csv" "$book" >/dev/null 2>&1
  lo_ms=$(( ($(date +%s%N) - lo_begin) / 1000000 ))
  echo "sheets $rows x 20 ($size MB): read_xlsx ${read_ms} ms (${read_cpu} ms processor time), ${read_mb} MB peak; xlsx_inspect ${inspect_ms} ms; table_query ${query_ms} ms"
  echo "  openpyxl read-only ${openpyxl_ms} ms: ratio $(ratio "$openpyxl_ms" "$read_ms") (goal ≥ 10)"
  echo "  LibreOffice CSV ${lo_ms} ms: ratio $(ratio "$lo_ms" "$read_ms") (goal > 1)"
done
cp "$dir/book-100000.xlsx" "$dir/edit.xlsx"
edit_out=$("$bench" edit "$dir/edit.xlsx")
edit_ms=$(echo "$edit_out" | field ms); edit_cpu=$(echo "$edit_out" | field cpu_ms)
echo "xlsx_edit set_cell on the 100000-row workbook ($(du -m "$dir/book-100000.xlsx" | cut -f1) MB): ${edit_ms} ms, ${edit_cpu} ms processor time (goal < 1000)"
create_ms=$("$bench" create "$dir/created.xlsx" 10000 | field ms)
echo "create_xlsx of 10000 rows x 20: ${create_ms} ms"
cp "$dir/book-10000.xlsx" "$dir/style.xlsx"
"$bench" style "$dir/style.xlsx"
