"""Independent reader and fixture maker for the spreadsheet tests, on Debian's openpyxl.

build OUT.xlsx < spec.json   makes a workbook: sheets with cells, formulas, merges, hidden rows and columns,
                             number formats, defined names, a chart, a comment and a data validation.
dump FILE.xlsx               prints what openpyxl reads: cell values or formulas, merges, widths, panes,
                             filters, styles of the styled cells, defined names, and the part order of each sheet.
values FILE.xlsx             the cached cell values openpyxl reads, by sheet and cell.
xls FILE.xls                 the cells xlrd reads, by sheet and cell: texts, numbers and booleans (or "refused").
csv FILE.csv                 the records Python's csv module reads from a comma-separated UTF-8 file.
"""
import csv
import datetime
import json
import sys
import zipfile
import xml.etree.ElementTree as ET

import openpyxl
from openpyxl.chart import BarChart, Reference
from openpyxl.comments import Comment
from openpyxl.formatting.rule import CellIsRule
from openpyxl.styles import PatternFill
from openpyxl.workbook.defined_name import DefinedName
from openpyxl.worksheet.datavalidation import DataValidation


def build(path, spec):
    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    for sheet in spec["sheets"]:
        ws = wb.create_sheet(sheet["name"])
        for ref, value in sheet.get("cells", {}).items():
            if isinstance(value, dict) and "date" in value:
                ws[ref] = datetime.datetime.fromisoformat(value["date"])
                ws[ref].number_format = value.get("format", "yyyy-mm-dd")
            elif isinstance(value, dict) and "error" in value:
                ws[ref] = value["error"]
                ws[ref].data_type = "e"
            else:
                ws[ref] = value
        for ref, fmt in sheet.get("formats", {}).items():
            ws[ref].number_format = fmt
        for rng in sheet.get("merges", []):
            ws.merge_cells(rng)
        for row in sheet.get("hidden_rows", []):
            ws.row_dimensions[row].hidden = True
        for col in sheet.get("hidden_columns", []):
            ws.column_dimensions[col].hidden = True
        for rng in sheet.get("conditional", []):
            ws.conditional_formatting.add(rng, CellIsRule(operator="greaterThan", formula=["0"],
                                                          fill=PatternFill(bgColor="FFC7CE", fill_type="solid")))
        if "filter" in sheet:
            ws.auto_filter.ref = sheet["filter"]
        if "chart" in sheet:
            chart = BarChart()
            chart.add_data(Reference(ws, min_col=2, min_row=1, max_row=sheet["chart"]), titles_from_data=True)
            ws.add_chart(chart, "E2")
        if "comment" in sheet:
            ws[sheet["comment"]].comment = Comment("Проверить", "Бухгалтер")
        if "validation" in sheet:
            dv = DataValidation(type="list", formula1='"да,нет"', allow_blank=True)
            ws.add_data_validation(dv)
            dv.add(sheet["validation"])
    for name, ref in spec.get("names", {}).items():
        wb.defined_names.append(DefinedName(name, attr_text=ref))
    wb.save(path)


def color(c):
    if c is None or c.type != "rgb":
        return None
    return c.rgb


def plain(value):
    if isinstance(value, datetime.datetime):
        return value.isoformat()
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    if isinstance(value, float) and value.is_integer():
        return int(value)
    return value


def part_order(path):
    """The child element names of each worksheet part, in document order."""
    orders = {}
    with zipfile.ZipFile(path) as z:
        for name in z.namelist():
            if name.startswith("xl/worksheets/sheet") and name.endswith(".xml"):
                root = ET.fromstring(z.read(name))
                orders[name] = [child.tag.split("}")[-1] for child in root]
    return orders


def dump(path):
    wb = openpyxl.load_workbook(path)
    out = {"sheets": [], "names": {}, "order": part_order(path)}
    for dn in wb.defined_names.definedName:
        out["names"][dn.name] = dn.attr_text
    for ws in wb.worksheets:
        sheet = {"name": ws.title, "cells": {}, "styles": {}, "merged": sorted(str(r) for r in ws.merged_cells.ranges),
                 "freeze": ws.freeze_panes, "filter": ws.auto_filter.ref, "widths": {},
                 "conditional": sorted(str(cf.sqref) for cf in ws.conditional_formatting)}
        for key, dim in ws.column_dimensions.items():
            if dim.width and dim.customWidth:
                for col in range(dim.min or 1, (dim.max or dim.min or 1) + 1):
                    sheet["widths"][openpyxl.utils.get_column_letter(col)] = dim.width
        for row in ws.iter_rows():
            for cell in row:
                if cell.value is not None:
                    sheet["cells"][cell.coordinate] = plain(cell.value)
                if cell.has_style and (cell.font.b or cell.font.i or cell.fill.fill_type == "solid" or
                                       cell.number_format != "General" or cell.alignment.wrap_text or
                                       (cell.font.sz and cell.font.sz != 11)):
                    sheet["styles"][cell.coordinate] = {
                        "bold": bool(cell.font.b), "italic": bool(cell.font.i), "size": cell.font.sz,
                        "color": color(cell.font.color), "fill": color(cell.fill.fgColor) if cell.fill.fill_type == "solid" else None,
                        "format": cell.number_format, "wrap": bool(cell.alignment.wrap_text)}
        out["sheets"].append(sheet)
    print(json.dumps(out, ensure_ascii=False, default=str))


def values(path):
    """The cached results as a reader that does not calculate sees them (None where there is none)."""
    wb = openpyxl.load_workbook(path, data_only=True)
    out = {}
    for ws in wb.worksheets:
        out[ws.title] = {cell.coordinate: plain(cell.value) for row in ws.iter_rows() for cell in row}
    print(json.dumps(out, ensure_ascii=False, default=str))


def xls(path):
    import xlrd
    try:
        book = xlrd.open_workbook(path)
        out = {}
        for sheet in book.sheets():
            cells = {}
            for r in range(sheet.nrows):
                for c, cell in enumerate(sheet.row(r)):
                    if cell.ctype in (xlrd.XL_CELL_TEXT, xlrd.XL_CELL_NUMBER, xlrd.XL_CELL_BOOLEAN):
                        value = bool(cell.value) if cell.ctype == xlrd.XL_CELL_BOOLEAN else plain(cell.value)
                        cells[openpyxl.utils.get_column_letter(c + 1) + str(r + 1)] = value
            out[sheet.name] = cells
    except Exception as error:  # xlrd refuses the file as a whole
        out = {"refused": type(error).__name__}
    print(json.dumps(out, ensure_ascii=False))


def csv_records(path):
    with open(path, newline="", encoding="utf-8") as f:
        print(json.dumps(list(csv.reader(f)), ensure_ascii=False))


if __name__ == "__main__":
    if sys.argv[1] == "build":
        build(sys.argv[2], json.load(sys.stdin))
    elif sys.argv[1] == "values":
        values(sys.argv[2])
    elif sys.argv[1] == "xls":
        xls(sys.argv[2])
    elif sys.argv[1] == "csv":
        csv_records(sys.argv[2])
    else:
        dump(sys.argv[2])
