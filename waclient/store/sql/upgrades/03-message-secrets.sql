-- v3: Add message secrets table
CREATE TABLE waclient_message_secrets (
	our_jid    TEXT,
	chat_jid   TEXT,
	sender_jid TEXT,
	message_id TEXT,
	key        bytea NOT NULL,

	PRIMARY KEY (our_jid, chat_jid, sender_jid, message_id),
	FOREIGN KEY (our_jid) REFERENCES waclient_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
