"""Writes a benchmark workbook with openpyxl: ROWS rows × 20 columns of numbers, dates, repeated texts and formulas."""
import datetime
import sys

import openpyxl

path, rows = sys.argv[1], int(sys.argv[2])
wb = openpyxl.Workbook(write_only=True)
ws = wb.create_sheet("Данные")
ws.append(["Код", "Сумма", "Дата", "Отдел", "Удвоено"] + [f"Поле {i}" for i in range(5, 20)])
departments = ["Склад", "Офис", "Бухгалтерия", "Продажи", "Логистика"]
start = datetime.date(2024, 1, 1)
for r in range(rows):
    row = [r, r * 1.5, start + datetime.timedelta(days=r % 700), departments[r % 5], f"=B{r + 2}*2"]
    for i in range(5, 20):
        row.append(r * i if i % 3 else f"текст {r % 100}")
    ws.append(row)
wb.save(path)
