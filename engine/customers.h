// The customer list and its export.
#pragma once
