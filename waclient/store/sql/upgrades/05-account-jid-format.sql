-- v5: Update account JID format
UPDATE waclient_device SET jid=REPLACE(jid, '.0', '');
