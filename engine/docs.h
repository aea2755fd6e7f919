// The document knowledge base: text extraction, chunks, full-text search.
#pragma once
