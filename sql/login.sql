-- The account table whose passwords creddigest rewrites as MD5 digests. user_pass holds the
-- 32 hexadecimal digits of a digest; account_id identifies the row to update.
CREATE TABLE IF NOT EXISTS `login` (
  `account_id` int(11) unsigned NOT NULL AUTO_INCREMENT,
  `userid` varchar(24) NOT NULL DEFAULT '',
  `user_pass` varchar(32) NOT NULL DEFAULT '',
  `sex` char(1) NOT NULL DEFAULT 'M',
  `email` varchar(39) NOT NULL DEFAULT '',
  PRIMARY KEY (`account_id`),
  KEY `userid` (`userid`)
) ENGINE=InnoDB AUTO_INCREMENT=2000000 DEFAULT CHARSET=latin1;
