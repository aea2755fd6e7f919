-- v17 (compatible with v8+): Index the sender keys by sender, for moving a user's keys to its LID
CREATE INDEX waclient_sender_keys_sender_idx ON waclient_sender_keys (our_jid, sender_id);
