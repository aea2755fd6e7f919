-- v14 (compatible with v8+): Add NCT salt table for cstoken derivation
CREATE TABLE waclient_nct_salt (
	our_jid TEXT PRIMARY KEY,
	salt    bytea NOT NULL,

	FOREIGN KEY (our_jid) REFERENCES waclient_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
