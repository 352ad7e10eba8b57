"""Times openpyxl's read-only mode reading every value of the first sheet; prints milliseconds."""
import sys
import time

import openpyxl

begin = time.perf_counter()
wb = openpyxl.load_workbook(sys.argv[1], read_only=True)
count = 0
for row in wb.worksheets[0].iter_rows(values_only=True):
    count += len(row)
wb.close()
print(f"{(time.perf_counter() - begin) * 1000:.0f}")
