// Spreadsheet exports.
#pragma once
